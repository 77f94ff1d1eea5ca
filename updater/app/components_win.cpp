// The main form's data-access and archive components: ucnR and Q over ODBC,
// ZipForge1 over the platform's files, its box and its OEM code page.
#include "components.h"
#include "uni_win.h"
#include "zip_platform.h"

FormComponents CreateComponents() {
  FormComponents c;
  auto connection = std::make_unique<UniConnection>();
  c.Q = std::make_unique<UniQuery>(*connection);
  c.ucnR = std::move(connection);
  c.ZipForge1 = std::make_unique<PlatformZipForge>();
  return c;
}
