// The archiver on real Windows files (run under Wine here).
#include <windows.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <thread>

#include "doctest.h"
#include "errors.h"
#include "test_dir.h"
#include "wide.h"
#include "zip_fixture.h"
#include "zip_platform.h"

namespace {

// Records every text the archiver would show the user and always answers Ignore, so extraction
// carries on past a failed member and tests can check what, if anything, was reported.
class ScriptedPrompt : public FailurePrompt {
 public:
  // Points at Rig::shown, which the caller owns and which must outlive this prompt.
  std::vector<Text>* shown;
  explicit ScriptedPrompt(std::vector<Text>* s) : shown(s) {}
  FailureAction Ask(const Text& text) override {
    shown->push_back(text);
    return FailureAction::Ignore;
  }
};

// Per-test setup: a temporary folder holding the given archive bytes as Torvane.zip, and an
// archiver pointed at it whose prompts are collected in shown.
struct Rig {
  TestDir dir;
  // Declared before zip, so it is constructed first and destroyed after the archiver that holds
  // its address through the prompt.
  std::vector<Text> shown;
  PlatformZipForge zip{std::make_unique<ScriptedPrompt>(&shown)};

  explicit Rig(const std::string& archive) {
    TestDir::Write(dir / u"Torvane.zip", archive);
    // Targets are resolved against BaseDir, so members land beside the archive; the tests expect
    // the product at dir/Torvane.exe.
    zip.BaseDir = dir.path();
    zip.FileName = dir / u"Torvane.zip";
  }
  // One open, extract, close cycle; returns the full paths the archiver reports as written. The
  // default mask matches members named Torvane.exe in any folder, as the deep-folder case shows.
  std::vector<Text> Extract(const Text& mask = u"Torvane.exe") {
    zip.OpenArchive();
    zip.ExtractFiles(mask, 10431, u"");
    zip.CloseArchive();
    return zip.ExtractedFiles();
  }
  // The product of an earlier update, in the base folder.
  Text PutOldProduct() {
    TestDir::Write(dir / u"Torvane.exe", "old build");
    return dir / u"Torvane.exe";
  }
  // Sorted leaf names in folder without . and .., used to prove no temporary file is left. Only *
  // is appended, so folder must end with a separator; a folder that cannot be searched yields an
  // empty list.
  std::vector<Text> Listing(const Text& folder) {
    std::vector<Text> names;
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((W(folder) + L"*").c_str(), &f);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      std::wstring n = f.cFileName;
      if (n != L"." && n != L"..") names.push_back(T(n));
    } while (FindNextFileW(h, &f));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Packs the file's last write time the way a member's dosDateTime is packed (date in the high 16
// bits, time in the low), so the two compare directly.
uint32_t DosAgeOf(const Text& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  REQUIRE(GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data));
  FILETIME local;
  WORD date = 0, time = 0;
  // Converted to local time first, because the DOS form carries no time zone; equality then shows
  // the stored value was applied as local time.
  FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
  FileTimeToDosDateTime(&local, &date, &time);
  return static_cast<uint32_t>(date) << 16 | time;
}

const std::string kNew = "new build " + std::string(20000, 'n');  // TestDir::Read reads 64 KB

ZipFixture NewProduct() {
  ZipFixture z;
  z.Add("Torvane.exe", kNew);
  return z;
}

}  // namespace

TEST_CASE("the stored date and a stored read-only attribute are applied") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew).Add("bin/plain.dll", "dll");
  // Stored external attributes on the product only; the checks below expect read-only on it and
  // not on plain.dll, which keeps the fixture's default.
  z.members[0].externalAttributes = 0x21;
  z.members[0].dosDateTime = 0x52A36A10;  // 2021-05-03 13:16:32
  Rig rig(z.Build());
  const Text product = rig.dir / u"Torvane.exe";
  CHECK(rig.Extract(u"*") == std::vector<Text>{product, rig.dir / u"bin\\plain.dll"});
  CHECK((TestDir::Read(product) == kNew));
  CHECK(DosAgeOf(product) == 0x52A36A10);
  CHECK((GetFileAttributesW(W(product).c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
  CHECK((GetFileAttributesW(W(rig.dir / u"bin\\plain.dll").c_str()) & FILE_ATTRIBUTE_READONLY) == 0);
  CHECK(rig.shown.empty());
}

TEST_CASE("an existing read-only target is replaced") {
  Rig rig(NewProduct().Build());
  const Text product = rig.PutOldProduct();
  REQUIRE(SetFileAttributesW(W(product).c_str(), FILE_ATTRIBUTE_READONLY));
  // Replacing must succeed although the old file is read-only, and the listing afterwards shows no
  // leftover temporary file.
  CHECK(rig.Extract() == std::vector<Text>{product});
  CHECK((TestDir::Read(product) == kNew));
  CHECK(rig.Listing(rig.dir.path()) == std::vector<Text>{u"Torvane.exe", u"Torvane.zip"});
}

TEST_CASE("the writable target loses a stored read-only attribute; others keep it") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew).Add("bin/Torvane.exe", "nested");
  for (FixtureMember& m : z.members) m.externalAttributes = 0x21;
  Rig rig(z.Build());
  const Text product = rig.PutOldProduct();
  REQUIRE(SetFileAttributesW(W(product).c_str(), FILE_ATTRIBUTE_READONLY));
  // Matching is by full path: the target must end with the archive attribute alone despite its
  // stored read-only, while bin\\Torvane.exe, with the same leaf name and attributes, stays
  // read-only.
  rig.zip.WritableTarget = product;
  rig.Extract();
  CHECK((TestDir::Read(product) == kNew));
  CHECK(GetFileAttributesW(W(product).c_str()) == FILE_ATTRIBUTE_ARCHIVE);
  CHECK((GetFileAttributesW(W(rig.dir / u"bin\\Torvane.exe").c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
}

TEST_CASE("a folder entry named like the product makes no folder; the product is installed") {
  ZipFixture z;
  // Two empty folder entries collide with the product: one named exactly like it and one named
  // like its temporary file from TempLeafFor; the listing must show that neither became a folder.
  z.Add("Torvane.exe/", "", 0).Add(ToUtf8(TempLeafFor(u"Torvane.exe")) + "/", "", 0).Add("Torvane.exe", kNew);
  Rig rig(z.Build());
  const Text product = rig.dir / u"Torvane.exe";
  CHECK(rig.Extract(u"*") == std::vector<Text>{product});
  CHECK((GetFileAttributesW(W(product).c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0);
  CHECK((TestDir::Read(product) == kNew));
  CHECK(rig.Listing(rig.dir.path()) == std::vector<Text>{u"Torvane.exe", u"Torvane.zip"});
  CHECK(rig.shown.empty());
}

TEST_CASE("a member that fails its CRC test leaves the old file and no temporary file") {
  ZipFixture z = NewProduct();
  // A stored CRC that does not match the content; with the prompt answering Ignore, nothing is
  // reported as written and exactly one message is shown.
  z.members[0].crc = 1;
  Rig rig(z.Build());
  const Text product = rig.PutOldProduct();
  CHECK(rig.Extract().empty());
  CHECK(TestDir::Read(product) == "old build");
  CHECK(rig.Listing(rig.dir.path()) == std::vector<Text>{u"Torvane.exe", u"Torvane.zip"});
  REQUIRE(rig.shown.size() == 1);
  CHECK(rig.shown[0] == u"CRC-32 error in \"Torvane.exe\". File processing error, possibly disk is full");
}

TEST_CASE("a target held open is reported in use; the old file stays and the temporary file goes") {
  Rig rig(NewProduct().Build());
  const Text product = rig.PutOldProduct();
  // Share mode 0 denies every other open of the target while the handle is held.
  HANDLE holder = CreateFileW(W(product).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(holder != INVALID_HANDLE_VALUE);
  std::optional<MemberFailure> failure;
  // Captures the failure and answers Abort, so the test can check the in-use flag and the reported
  // path.
  rig.zip.OnMemberFailure = [&](const MemberFailure& f) -> std::optional<FailureAction> {
    failure = f;
    return FailureAction::Abort;
  };
  rig.Extract();
  // Released only after Extract returns, so the target stays locked for the whole attempt.
  CloseHandle(holder);
  REQUIRE(failure);
  CHECK(failure->targetInUse);
  CHECK(failure->targetPath == product);
  CHECK(TestDir::Read(product) == "old build");
  CHECK(rig.Listing(rig.dir.path()) == std::vector<Text>{u"Torvane.exe", u"Torvane.zip"});
}

// Holds a file the way a virus scanner or indexer does: open for reading,
// sharing reading and writing but not deletion, so that a move of the file or
// over it fails. Lets go after `ms` milliseconds, or with INFINITE only when
// it is destroyed.
class Scanner {
 public:
  Scanner(const Text& path, DWORD ms)
      : h_(CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr)) {
    REQUIRE(h_ != INVALID_HANDLE_VALUE);
    // The thread closes the handle after the delay; the destructor then joins instead of closing,
    // so the handle is closed exactly once.
    if (ms != INFINITE) letGo_ = std::thread([this, ms] { Sleep(ms); CloseHandle(h_); });
  }
  ~Scanner() {
    if (letGo_.joinable()) letGo_.join();
    else CloseHandle(h_);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

 private:
  HANDLE h_;
  std::thread letGo_;
};

TEST_CASE("a move held up for a moment by a scanner is tried again for a bounded time") {
  struct Case {
    const char* held;
    DWORD holdMs;
    ReplaceResult result;
  };
  const Case cases[] = {
      {"temporary file", 500, ReplaceResult::Replaced},
      {"target", 500, ReplaceResult::Replaced},
      {"temporary file", INFINITE, ReplaceResult::TargetInUse},
      {"target", INFINITE, ReplaceResult::TargetInUse},
  };
  for (const Case& c : cases) {
    const std::string held = c.held;
    CAPTURE(held);
    CAPTURE(c.holdMs);
    TestDir dir;
    const Text temp = dir / u"~zfnew.tmp", target = dir / u"Torvane.exe";
    TestDir::Write(temp, "new build");
    TestDir::Write(target, "old build");
    std::unique_ptr<ZipFiles> files = NewPlatformFiles();
    ULONGLONG took = 0;
    ReplaceResult result;
    {
      // The scanner lives only in this block, so an INFINITE hold spans the whole Replace call and
      // ends before the files are checked.
      Scanner scanner(held == "target" ? target : temp, c.holdMs);
      const ULONGLONG start = GetTickCount64();
      result = files->Replace(temp, target);
      took = GetTickCount64() - start;
    }
    CHECK(result == c.result);
    if (c.result == ReplaceResult::Replaced) {
      // Success must come after the hold ends, with 100 ms slack, yet inside the retry limit: a
      // 500 ms hold must take at least 400 ms.
      CHECK(took >= c.holdMs - 100);
      CHECK(took < kHeldMoveRetryMs);
      CHECK(TestDir::Read(target) == "new build");
      CHECK(TestDir::Read(temp) == "<missing>");
    } else {
      // A hold that never ends must use the whole retry window and give up within a second after
      // it, leaving both files as they were.
      CHECK(took >= kHeldMoveRetryMs);
      CHECK(took < kHeldMoveRetryMs + 1000);
      CHECK(TestDir::Read(target) == "old build");
      CHECK(TestDir::Read(temp) == "new build");
    }
  }
}

TEST_CASE("an archive that cannot be opened raises \"Cannot open file\" with the system's text") {
  // An empty archive is written, then FileName is pointed at a file that does not exist; the
  // expected message is the quoted path, a period, and the system's text for file-not-found.
  Rig rig{std::string()};
  rig.zip.FileName = rig.dir / u"none.zip";
  CHECK_THROWS_WITH_AS(rig.zip.OpenArchive(),
                       ToUtf8(u"Cannot open file \"" + rig.dir / u"none.zip" + u"\". " +
                              SysErrorMessage(ERROR_FILE_NOT_FOUND))
                           .c_str(),
                       EFOpenError);
}

TEST_CASE("an archive that others hold for reading is opened for reading only") {
  Rig rig(NewProduct().Build());
  // Sharing only reading makes any open that asks for write access fail, so extraction succeeds
  // only if the archive is opened for reading.
  HANDLE holder = CreateFileW(W(rig.zip.FileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  REQUIRE(holder != INVALID_HANDLE_VALUE);
  CHECK(rig.Extract().size() == 1);
  CloseHandle(holder);
}

TEST_CASE("an empty archive file raises the archiver's no-ZIP-data error") {
  // A zero-length file opens but holds no ZIP data, so OpenArchive must throw EZipError.
  Rig rig{std::string()};
  CHECK_THROWS_AS(rig.zip.OpenArchive(), EZipError);
}

TEST_CASE("names are decoded with the system's OEM code page") {
  // Bytes 0x87 0x81 0x94 0x8D in the published tables of the OEM code pages
  // of the systems the updaters run on (US, Western European, Turkish and
  // Azerbaijani Latin, Cyrillic).
  struct Case {
    UINT codePage;
    const char16_t* name;
  } cases[] = {
      {437, u"\u00E7\u00FC\u00F6\u00ECay.exe"},
      {850, u"\u00E7\u00FC\u00F6\u00ECay.exe"},
      {857, u"\u00E7\u00FC\u00F6\u0131ay.exe"},
      {866, u"\u0417\u0411\u0424\u041Day.exe"},
  };
  // The expected name depends on the OEM code page; a system whose page is not in the table fails
  // the test rather than passing silently.
  const UINT oem = GetOEMCP();
  CAPTURE(oem);
  const Case* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.codePage == oem; });
  REQUIRE_MESSAGE(c != std::end(cases), "no table for this system's OEM code page");
  CHECK(DecodeOemName("\x87\x81\x94\x8D" "ay.exe") == c->name);
}

TEST_CASE("a folder beyond MAX_PATH still receives its member") {
  ZipFixture z;
  std::string deep;
  // Twelve segments of 26 or 27 characters give 314 characters of folders, 325 with the file name,
  // beyond MAX_PATH.
  for (int i = 0; i < 12; ++i) deep += "folder-with-a-long-name-" + std::to_string(i) + "/";
  z.Add(deep + "Torvane.exe", kNew);
  Rig rig(z.Build());
  std::vector<Text> written = rig.Extract();
  REQUIRE(written.size() == 1);
  // The reported full path itself exceeds MAX_PATH, and no failure was shown.
  CHECK(written[0].size() > MAX_PATH);
  CHECK(rig.shown.empty());
}
