/*
 * Starts the shared updater with this product's profile and returns its result.
 */
#include <windows.h>

#include "profile.h"
#include "startup_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return UpdaterMain(kMorvel2yenile); }
