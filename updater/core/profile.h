// A product profile: every constant that makes one of the five updaters
// differ from the others. The update road and the forms read only this; there
// is no "if product == ..." anywhere else.
#pragma once
#include <cstdint>

enum class LockedReaction {
  MessageAndEnd,  // show the locked message, end with exit code 0
  RetryForm,      // show the retry form until the user gives up or the test passes
};

struct Profile {
  // Procedure share.
  const char16_t* productExe;      // tested, replaced, re-dated and started
  const char16_t* archiveFile;     // the blob is saved under this name
  const char16_t* memberMask;      // file mask of the extracted member
  const char16_t* stopFile;        // nullptr: no stop file and no wait
  const char16_t* versionColumn;
  const char16_t* fileAgeColumn;
  const char16_t* archiveColumn;
  const char16_t* firstStatement;
  const char16_t* secondStatement;
  int32_t builtInVersion;
  const char16_t* versionMessage;
  LockedReaction lockedReaction;
  const char16_t* lockedMessage;   // nullptr with the retry form
  const char16_t* deleteFailure;   // shown after the directory text
  int showCommand;                 // SW_SHOWMAXIMIZED (3) or SW_SHOWNORMAL (1)

  // Form share.
  const char16_t* formCaption;     // task-bar button text
  bool stayOnTop;
  int clientHeight, clientWidth;   // design values at 96 dpi
  const char16_t* productLabel;    // Label1's caption
  int largeLabelTop;               // sLabel1.Top
  bool largeLabelAlignTop;         // sLabel1.Align = alTop (morvel2yenile)
  int largeLabelWidth;             // sLabel1.Width as stored
  bool hasMemo;                    // Memo1 present (its text is the stop file)
  int memoLeft;
  const char16_t* providerName;    // up1 or SQLServerUniProvider1: carries no behaviour
};

extern const Profile kQZYenile;
extern const Profile kMorvel2yenile;
extern const Profile kBrandelYenile;
extern const Profile kCorvikYenile;
extern const Profile kLumtaverYenile;

// The texts shared by all five.
inline constexpr const char16_t* kAlreadyInstalled = u"Bu versiya endirilib";
inline constexpr const char16_t* kMemoLine = u"Memo1";
inline constexpr const char16_t* kLargeLabelCaption = u"Yüklənir";
inline constexpr uint32_t kExtractSearchAttr = 10431;  // 0x28BF
inline constexpr int kStopFileWaitMs = 3000;
