// The application title that captions every message box and error box: the
// executable's file name up to its first dot, every character after the first
// lower-cased (no updater sets a title of its own).
#pragma once
#include "text.h"

Text ApplicationTitle();

// The rule itself, portable: "C:\x\QZYenile.exe" gives "Qzyenile".
Text TitleFromModulePath(TextView modulePath);
