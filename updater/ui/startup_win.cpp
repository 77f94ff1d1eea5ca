#include "startup_win.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <memory>

#include "boxes_win.h"
#include "components.h"
#include "form1_win.h"
#include "form2_win.h"

int UpdaterMain(const Profile& profile) {
  // The SQL Server provider of the data layer may reach the server through
  // COM, which wants the GUI thread in a single-threaded apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  std::unique_ptr<TForm1> form1;
  std::unique_ptr<TForm2> form2;
  try {
    form1 = std::make_unique<TForm1>(profile, CreateComponents());
    if (profile.lockedReaction == LockedReaction::RetryForm) {
      form2 = std::make_unique<TForm2>(form1->Handle());
      form1->SetRetryForm(form2.get());
    }
  } catch (const Exception& e) {
    ShowErrorBox(nullptr, e.Message());
    return 1;
  } catch (const std::exception& e) {
    ShowErrorBox(nullptr, FromUtf8(e.what()));
    return 1;
  }

  form1->Show();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
