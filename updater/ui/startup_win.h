// The start-up block of every updater, called from its wWinMain.
#pragma once
#include "profile.h"

// Initialises COM and the common controls, creates the main form (and, where
// the profile has one, the hidden retry form), shows the main form and runs
// the message loop. Returns 0 when the main form is closed or the update has
// come to a planned end, after freeing the forms and their components; 1 when
// a form cannot be created, after showing why.
int UpdaterMain(const Profile& profile);
