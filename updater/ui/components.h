// The data-access and archive components of the main form, built once at
// start-up and owned by it. The real factory wires the ODBC layer and the ZIP
// reader; a stub stands in for the window tests.
#pragma once
#include <memory>

#include "road.h"

struct FormComponents {
  std::unique_ptr<TUniConnection> ucnR;
  std::unique_ptr<TUniQuery> Q;
  std::unique_ptr<TZipForge> ZipForge1;
};

FormComponents CreateComponents();  // defined in updater/app/components_win.cpp
