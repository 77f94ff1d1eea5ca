/*
 * Tests the file side of WinFiles through a subclass whose window methods do nothing. The cases
 * cover the stop file's bytes and its creation error, existence and lock tests, a file age set and
 * read back, and a current directory longer than MAX_PATH. Each case works in a fresh TestDir.
 * Cases that name files relatively first make that folder the process's current directory through
 * CurrentDirScope, which restores the previous one when it goes out of scope.
 */
#include "desktop_win.h"

#include <cstdlib>

#include "doctest.h"
#include "errors.h"
#include "test_dir.h"
#include "unit1_helpers.h"

namespace {
// The file side only; the windows are not needed here.
class Files final : public WinFiles {
 public:
  void ShowMessage(const Text&) override {}
  void SetStayOnTop(bool) override {}
  int ShowRetryForm() override { return 2; }
};

// Saves the current directory in a MAX_PATH buffer, switches to dir, and switches back in the
// destructor.
struct CurrentDirScope {
  explicit CurrentDirScope(const Text& dir) {
    GetCurrentDirectoryW(MAX_PATH, saved);
    SetCurrentDirectoryW(W(dir).c_str());
  }
  ~CurrentDirScope() { SetCurrentDirectoryW(saved); }
  wchar_t saved[MAX_PATH];
};
}  // namespace

TEST_CASE("the stop file is exactly Memo1 CR LF, created or emptied") {
  TestDir dir;
  // Declared after dir, so it is destroyed first and the process has left the folder before
  // TestDir removes it.
  CurrentDirScope cd(dir.path());
  Files files;
  // A 100-byte file already in place must come out as exactly the 7 stop-file bytes, so
  // SaveStopFile has to truncate it.
  TestDir::Write(dir / u"dayan.qz", std::string(100, 'x'));
  files.SaveStopFile(u"dayan.qz");
  CHECK(TestDir::Read(dir / u"dayan.qz") == "Memo1\r\n");
  files.SaveStopFile(u"dayan.new");
  CHECK(TestDir::Read(dir / u"dayan.new") == "Memo1\r\n");
}

TEST_CASE("a stop file that cannot be created raises with its full path") {
  TestDir dir;
  CurrentDirScope cd(dir.path());
  // A folder with the stop file's name makes creating the file fail.
  CreateDirectoryW(W(dir / u"dayan.qz").c_str(), nullptr);  // a folder stands in the way
  Files files;
  try {
    files.SaveStopFile(u"dayan.qz");
    FAIL("no error raised");
  } catch (const EFCreateError& e) {
    // rfind at position 0 is a prefix test: the message must start with the quoted full path and
    // ". ", while the system text after it may differ between Windows versions and languages.
    CHECK(e.Message().rfind(u"Cannot create file \"" + (dir / u"dayan.qz") + u"\". ", 0) == 0);
  }
}

TEST_CASE("existence and lock tests") {
  TestDir dir;
  Files files;
  const Text exe = dir / u"Torvane.exe";
  CHECK_FALSE(files.FileExists(exe));
  // A folder's path does not count as an existing file.
  CHECK_FALSE(files.FileExists(dir.path()));
  TestDir::Write(exe, "MZ");
  CHECK(files.FileExists(exe));
  CHECK(files.LockTest(exe) == 0);

  SUBCASE("held without write sharing: the open fails with its code") {
    // This holder shares only reading, so Windows refuses any other open for writing.
    HANDLE holder = CreateFileW(W(exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(holder != INVALID_HANDLE_VALUE);
    CHECK(files.LockTest(exe) == ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    // Once the handle is closed the test passes again, so the result depends only on handles still
    // open.
    CHECK(files.LockTest(exe) == 0);
  }
  SUBCASE("held by a sharing reader and writer: the test passes") {
    HANDLE holder = CreateFileW(W(exe).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    REQUIRE(holder != INVALID_HANDLE_VALUE);
    CHECK(files.LockTest(exe) == 0);
    CloseHandle(holder);
  }
}

TEST_CASE("the file date set from a file age reads back") {
  TestDir dir;
  Files files;
  const Text exe = dir / u"Corvik.exe";
  TestDir::Write(exe, "MZ");
  // The seconds value 42 is even, so it fits the two-second DOS step exactly and reads back
  // unchanged.
  const int32_t age = PackDosDateTime(2019, 11, 30, 8, 15, 42);
  CHECK(FileSetDate(exe, age) == 0);
  CHECK(files.FileAgeDos(exe) == age);
  // A missing file gives back the Windows code instead of raising an error.
  CHECK(FileSetDate(dir / u"missing.exe", age) == ERROR_FILE_NOT_FOUND);
}

TEST_CASE("a current directory longer than MAX_PATH is taken whole") {
  TestDir dir;
  std::wstring deep = W(dir.path());
  deep.insert(0, L"\\\\?\\");
  // Six levels of 60 characters plus a separator each add 366 characters, which exceeds MAX_PATH
  // whatever the temp path is.
  for (int i = 0; i < 6; ++i) {
    deep += std::wstring(60, static_cast<wchar_t>(L'a' + i)) + L"\\";
    REQUIRE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  // Drops the four-character prefix and the trailing backslash, giving the plain form that
  // SetCurrentDirectoryW must accept.
  std::wstring plain = deep.substr(4);
  plain.pop_back();
  REQUIRE(plain.size() > MAX_PATH);
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  if (!SetCurrentDirectoryW(plain.c_str())) {
    // Windows without long-path support refuses it; where every case must
    // run (the test command, CI), that is a failure, not a pass.
    if (_wgetenv(L"UPDATER_REQUIRE_ALL") && std::wstring(_wgetenv(L"UPDATER_REQUIRE_ALL")) == L"1")
      FAIL("this system refuses a current directory over MAX_PATH");
    // The case is reported and then passes without running.
    MESSAGE("this system refuses a current directory over MAX_PATH: case not run");
    return;
  }
  Files files;
  // The full path must come back without being truncated at MAX_PATH.
  CHECK(files.CurrentDirectory() == T(plain));
  files.SaveStopFile(u"dayan.corvik");
  SetCurrentDirectoryW(saved);
  CHECK(TestDir::Read(T(plain) + u"\\dayan.corvik") == "Memo1\r\n");
}
