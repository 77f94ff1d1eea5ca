/*
 * Tests ZipForge against an in-memory file system, with each archive built by a ZipFixture and
 * each Abort/Retry/Ignore answer taken from a script. Most cases go through Rig, which stores the
 * archive bytes, points the archiver at it and runs OpenArchive, ExtractFiles and CloseArchive in
 * that order. The checks then read back the extracted list, the file contents, dates and
 * attributes, the folders made, the texts the prompt was shown and any temporary files left over.
 * Damaged members, unsafe names, failing folders or temporary files and targets in use are set up
 * through the fixture's fields and the memory file system's failure switches.
 */
#include <algorithm>
#include <deque>
#include <functional>

#include "doctest.h"
#include "errors.h"
#include "zip_fixture.h"
#include "zip_format.h"
#include "zip_memfs.h"
#include "zipforge.h"

namespace {

// The base folder carries its trailing backslash, so the targets below are this text followed by
// the stored path with backslashes.
const Text kDir = u"C:\\d\\";
const Text kArchive = u"C:\\d\\Torvane.zip";
const Text kProduct = u"C:\\d\\Torvane.exe";

// Answers the Abort/Retry/Ignore box from a script (Ignore when it runs out)
// and records what it was shown.
class ScriptedPrompt : public FailurePrompt {
 public:
  // Consumed front to back, one answer per failure shown, so a case's answers line up with the
  // order in which members fail.
  std::deque<FailureAction> answers;
  std::vector<std::string> shown;
  FailureAction Ask(const Text& text) override {
    shown.push_back(ToUtf8(text));
    if (answers.empty()) return FailureAction::Ignore;
    FailureAction a = answers.front();
    answers.pop_front();
    return a;
  }
};

// files and prompt are declared before zip, so they are constructed first and destroyed last,
// outliving the archiver that holds references to them.
struct Rig {
  MemoryFiles files;
  ScriptedPrompt prompt;
  ZipForge zip;

  // A small bufferSize, such as 64 or 4096, makes a member's data span many buffer fills.
  explicit Rig(const std::string& archive, size_t bufferSize = 1 << 20)
      : zip(files, prompt, DecodeCp437, bufferSize) {
    files.Put(kArchive, archive);
    zip.BaseDir = kDir;
    zip.FileName = kArchive;
  }
  // The defaults are the product's name and the updaters' search attributes. The extracted list is
  // read after CloseArchive, so the tests also show that closing keeps it.
  std::vector<Text> Extract(const Text& mask = u"Torvane.exe", uint32_t attrs = 10431,
                            const Text& exclusion = u"") {
    zip.OpenArchive();
    zip.ExtractFiles(mask, attrs, exclusion);
    zip.CloseArchive();
    return zip.ExtractedFiles();
  }
  // The "(missing)" text lets one CHECK compare an absent file and a file's content alike.
  std::string Content(const Text& path) {
    const MemoryFiles::File* f = files.Find(path);
    return f ? f->bytes : "(missing)";
  }
  // Every file but the archive, by path.
  std::vector<Text> Written() {
    std::vector<Text> paths;
    for (const auto& [key, f] : files.Files())
      if (f.path != kArchive) paths.push_back(f.path);
    return paths;
  }
};

// The size test comes first, because s.size() - end.size() would wrap around for a shorter s.
bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Distinct from the "old build" text that tests put at the target, so a replaced file can be told
// from a kept one.
const std::string kNew = "new build " + std::string(5000, 'n');

}  // namespace

TEST_CASE("a member at the root is written into the base folder with its date and attributes") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew);
  z.members[0].externalAttributes = 0x21;  // read-only + archive
  Rig rig(z.Build());
  // The extracted list holds full target paths, not stored names.
  CHECK(rig.Extract() == std::vector<Text>{kProduct});
  CHECK(rig.Content(kProduct) == kNew);
  CHECK(rig.files.Find(kProduct)->dosDateTime == z.members[0].dosDateTime);
  CHECK(rig.files.Find(kProduct)->attributes == 0x21);
  CHECK(rig.prompt.shown.empty());
  // The temporary file that received the data has been moved onto the target, so none remains.
  CHECK(rig.files.TempFiles().empty());
}

// The expected lists show that the mask is compared with the name's last component,
// case-insensitively: "Torvane.exe" selects bin/Torvane.exe and TORVANE.EXE but not
// Torvane.exe.old or Torvane/x.exe.
TEST_CASE("matching members are written under their stored paths, in archive order") {
  struct Case {
    std::vector<std::string> names;
    std::vector<Text> written;
  } cases[] = {
      {{"bin/Torvane.exe"}, {u"C:\\d\\bin\\Torvane.exe"}},
      {{"bin/Torvane.exe", "Torvane.exe"}, {u"C:\\d\\bin\\Torvane.exe", kProduct}},
      {{"Torvane.exe", "a\\b\\Torvane.exe"}, {kProduct, u"C:\\d\\a\\b\\Torvane.exe"}},
      {{"TORVANE.EXE"}, {u"C:\\d\\TORVANE.EXE"}},
      {{"Torvane.exe.old", "readme.txt", "Torvane/x.exe"}, {}},
  };
  for (const Case& c : cases) {
    ZipFixture z;
    // Appending the name gives each member different content.
    for (const auto& n : c.names) z.Add(n, kNew + n);
    Rig rig(z.Build());
    CHECK(rig.Extract() == c.written);
    // The count of written files equals the count of expected ones, so no other file or stray
    // target was made.
    CHECK(rig.Written().size() == c.written.size());  // nothing else
    CHECK(rig.prompt.shown.empty());
  }
  // The same leaf in two places gives two files, and the folder of the nested one is made.
  Rig both([] {
    ZipFixture z;
    z.Add("bin/Torvane.exe", "in folder").Add("Torvane.exe", "at root");
    return z.Build();
  }());
  both.Extract();
  CHECK(both.Content(u"C:\\d\\bin\\Torvane.exe") == "in folder");
  CHECK(both.Content(kProduct) == "at root");
  CHECK(both.files.HasFolder(u"C:\\d\\bin"));
}

TEST_CASE("a member that fails its test leaves no file and is reported with the disk-full text") {
  // 200000 random bytes, read with a 4096-byte buffer, so every damage is met partway through a
  // long member.
  const std::string big = RandomBytes(200000, 3);
  struct Case {
    const char* what;
    std::function<void(ZipFixture&)> damage;
    const char* message;
  } cases[] = {
      {"CRC mismatch", [](ZipFixture& z) { z.members[0].crc = 12345; }, "CRC-32 error in \"Torvane.exe\""},
      {"size says more", [](ZipFixture& z) { z.members[0].uncompressedSize = 200001; }, "Size error in"},
      {"size says less", [](ZipFixture& z) { z.members[0].uncompressedSize = 10; }, "Size error in"},
      {"stored size lies",
       [](ZipFixture& z) { z.members[0].method = 0; z.members[0].uncompressedSize = 5; }, "Size error in"},
      {"unsupported method", [](ZipFixture& z) { z.members[0].method = 14; },
       "Unsupported compression method 14 in \"Torvane.exe\""},
      {"encrypted", [](ZipFixture& z) { z.members[0].flags = zipfmt::kFlagEncrypted; },
       "\"Torvane.exe\" is encrypted"},
      {"compressed size cut short", [](ZipFixture& z) { z.members[0].compressedSize = 1000; },
       "Unexpected end of data in"},
      {"symbolic link",
       [](ZipFixture& z) { z.members[0].versionMadeBy = 0x0314; z.members[0].externalAttributes = 0120777u << 16; },
       "Symbolic link \"Torvane.exe\" is not extracted"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    ZipFixture z;
    z.Add("Torvane.exe", big);
    c.damage(z);
    Rig rig(z.Build(), 4096);
    // An old build at the target must survive each failure untouched.
    rig.files.Put(kProduct, "old build");
    rig.prompt.answers = {FailureAction::Ignore};
    CHECK(rig.Extract().empty());
    REQUIRE(rig.prompt.shown.size() == 1);
    CHECK(rig.prompt.shown[0].find(c.message) != std::string::npos);
    CHECK(rig.prompt.shown[0].rfind(c.message, 0) == 0);
    CHECK(EndsWith(rig.prompt.shown[0], ToUtf8(kMemberFailureSuffix)));
    CHECK(rig.Content(kProduct) == "old build");
    CHECK(rig.files.TempFiles().empty());
  }
}

TEST_CASE("a truncated member found by scanning fails its test") {
  ZipFixture z;
  z.Add("Torvane.exe", RandomBytes(50000, 9));
  std::string bytes = z.Build();
  // Cutting the archive at 30000 bytes removes the central directory and the end of the member's
  // data, so the member is found by scanning and its data ends early.
  Rig rig(bytes.substr(0, 30000));
  CHECK(rig.Extract().empty());
  REQUIRE(rig.prompt.shown.size() == 1);
  CHECK(rig.prompt.shown[0].find("Unexpected end of data in \"Torvane.exe\"") != std::string::npos);
  CHECK(rig.Written().empty());
}

TEST_CASE("a lying size never lets more than the stored size reach the disk") {
  ZipFixture z;
  z.Add("Torvane.exe", std::string(50 << 20, '\0'));  // 50 MB of zeros deflate to about 50 KB
  z.members[0].uncompressedSize = 1000;
  Rig rig(z.Build());
  // With only 1000 bytes of space, writing past the stored size would give a space error. Getting
  // "Size error" first shows that output stops at the stored size.
  rig.files.diskSpace = 1000;  // a write past the stored size would say "not enough space"
  rig.Extract();
  REQUIRE(rig.prompt.shown.size() == 1);
  CHECK(rig.prompt.shown[0].rfind("Size error in \"Torvane.exe\"", 0) == 0);
}

TEST_CASE("unsafe names are never written anywhere") {
  // A parent step, a drive, a server path, a parent step inside a folder, a stream suffix, a
  // device name and a rooted path each get one "Unsafe member name" prompt and write nothing, even
  // with mask "*".
  for (const char* name : {"../Torvane.exe", "C:/Torvane.exe", "\\\\server\\Torvane.exe", "a/../../Torvane.exe",
                           "Torvane.exe:stream", "CON", "/Torvane.exe"}) {
    CAPTURE(name);
    ZipFixture z;
    z.Add(name, kNew);
    Rig rig(z.Build());
    CHECK(rig.Extract(u"*").empty());
    CHECK(rig.Written().empty());
    REQUIRE(rig.prompt.shown.size() == 1);
    CHECK(rig.prompt.shown[0].rfind("Unsafe member name", 0) == 0);
  }
}

TEST_CASE("the box's answer decides: Retry tries again, Ignore goes on, Abort stops") {
  ZipFixture z;
  // The root member comes last, so Abort on an earlier member leaves the product unwritten.
  z.Add("a/Torvane.exe", kNew).Add("b/Torvane.exe", kNew).Add("Torvane.exe", kNew);

  SUBCASE("Retry") {
    Rig rig(z.Build());
    // Only the first temporary creation fails, so the Retry succeeds and all three members are
    // written after one prompt.
    rig.files.failTempCreations = 1;
    rig.prompt.answers = {FailureAction::Retry};
    CHECK(rig.Extract().size() == 3);
    CHECK(rig.prompt.shown.size() == 1);
    CHECK(rig.prompt.shown[0].rfind("Cannot create file", 0) == 0);
  }
  SUBCASE("Ignore") {
    Rig rig(z.Build());
    // The folder keeps failing, so Ignore skips a/Torvane.exe while the other two are written.
    rig.files.failFolders = {u"C:\\d\\a"};
    rig.prompt.answers = {FailureAction::Ignore};
    CHECK(rig.Extract() == std::vector<Text>{u"C:\\d\\b\\Torvane.exe", kProduct});
  }
  SUBCASE("Abort") {
    Rig rig(z.Build());
    // Abort on the second member stops extraction: the first member stays written and the third
    // never is.
    rig.files.failFolders = {u"C:\\d\\b"};
    rig.prompt.answers = {FailureAction::Abort};
    CHECK(rig.Extract() == std::vector<Text>{u"C:\\d\\a\\Torvane.exe"});
    CHECK(rig.Content(kProduct) == "(missing)");
  }
}

TEST_CASE("the failure handler is asked first; answering nothing leaves it to the box") {
  ZipFixture z;
  z.Add("a/Torvane.exe", kNew).Add("Torvane.exe", kNew);
  Rig rig(z.Build());
  rig.files.failFolders = {u"C:\\d\\a"};
  std::vector<MemberFailure> seen;
  // The first failure is answered Retry, which fails again because the folder still fails. The
  // second answer, nullopt, passes that failure to the box, whose Ignore skips the member. That
  // makes two handler calls and one box.
  rig.zip.OnMemberFailure = [&](const MemberFailure& f) -> std::optional<FailureAction> {
    seen.push_back(f);
    if (seen.size() == 1) return FailureAction::Retry;
    return std::nullopt;
  };
  rig.prompt.answers = {FailureAction::Ignore};
  CHECK(rig.Extract() == std::vector<Text>{kProduct});
  REQUIRE(seen.size() == 2);
  CHECK(seen[0].storedName == u"a/Torvane.exe");
  // For a folder failure, targetPath is the folder that could not be made, not the file's path.
  CHECK(seen[0].targetPath == u"C:\\d\\a");
  CHECK_FALSE(seen[0].targetInUse);
  CHECK(rig.prompt.shown.size() == 1);
}

TEST_CASE("a target in use is reported as such, keeps the old file and leaves no temporary file") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew);
  Rig rig(z.Build());
  rig.files.Put(kProduct, "old build");
  rig.files.inUse = {kProduct};
  std::optional<MemberFailure> seen;
  // When the handler answers, the box is never shown, as the empty shown list at the end confirms.
  rig.zip.OnMemberFailure = [&](const MemberFailure& f) -> std::optional<FailureAction> {
    seen = f;
    return FailureAction::Abort;
  };
  CHECK(rig.Extract().empty());
  REQUIRE(seen);
  CHECK(seen->targetInUse);
  CHECK(seen->targetPath == kProduct);
  CHECK(rig.Content(kProduct) == "old build");
  CHECK(rig.files.TempFiles().empty());
  CHECK(rig.prompt.shown.empty());
}

TEST_CASE("an existing file, read-only or not, is replaced") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew);
  Rig rig(z.Build());
  rig.files.Put(kProduct, "old build", fileattr::kReadOnly);
  rig.Extract();
  CHECK(rig.Content(kProduct) == kNew);
}

TEST_CASE("a damaged central directory is scanned and its members extracted") {
  ZipFixture z;
  z.Add("Torvane.exe", kNew).Add("bin/x.dll", "dll");
  std::string bytes = z.Build();
  // Offset 16 from the end-of-central-directory signature is the field holding the directory's
  // offset. Flipping its bits leaves the directory unreachable, so members are found by scanning
  // and come out in archive order.
  bytes[bytes.rfind("PK\x05\x06") + 16] ^= 0x7F;
  Rig rig(bytes);
  CHECK(rig.Extract(u"*") == std::vector<Text>{kProduct, u"C:\\d\\bin\\x.dll"});
  CHECK(rig.Content(kProduct) == kNew);
}

TEST_CASE("names are OEM text even when the UTF-8 flag is set") {
  ZipFixture z;
  z.Add("\x87" "ay.exe", kNew);
  // Bit 11 is set, yet the name still decodes as OEM text.
  z.members[0].flags = 0x0800;
  Rig rig(z.Build());
  rig.zip.OpenArchive();
  CHECK(rig.zip.MemberNames() == std::vector<Text>{u"\u00E7ay.exe"});
  // A mask in upper case selects the lower-case name, so case folding covers non-ASCII letters.
  // The written path keeps the stored case.
  rig.zip.ExtractFiles(u"\u00C7AY.EXE", 10431, u"");
  CHECK(rig.zip.ExtractedFiles() == std::vector<Text>{u"C:\\d\\\u00E7ay.exe"});
}

TEST_CASE("folder entries create their folder and are not listed as files") {
  ZipFixture z;
  // Method 0 stores the empty entries. "bin/" has no folder attribute, so the trailing slash alone
  // marks a folder entry.
  z.Add("empty/", "", 0).Add("bin/", "", 0).Add("bin/x.dll", "dll");
  z.members[0].externalAttributes = 0x10;
  Rig rig(z.Build());
  CHECK(rig.Extract(u"*") == std::vector<Text>{u"C:\\d\\bin\\x.dll"});
  CHECK(rig.files.HasFolder(u"C:\\d\\empty"));
  CHECK(rig.files.HasFolder(u"C:\\d\\bin"));
}

TEST_CASE("no folder is made where a file goes or under a temporary name, so the product is installed") {
  // Besides TempLeafFor's own leaf, lowerTemp is another name that the checks below require never
  // to become a folder, at the root or under bin.
  const std::string temp = ToUtf8(TempLeafFor(u"Torvane.exe"));
  const Text tempFolder = kDir + TempLeafFor(u"Torvane.exe");
  const std::string lowerTemp = "~zf0123abcd.tmp";
  // A folder entry is passed over without a word; a file below such a folder
  // fails as a member (the box is answered with Ignore) and the others go on.
  struct Case {
    std::vector<std::string> names;
    const char16_t* mask;
    bool installed;
    size_t failures;
  } cases[] = {
      {{"Torvane.exe/", "Torvane.exe"}, u"Torvane.exe", true, 0},
      {{"Torvane.exe", "torvane.exe\\"}, u"Torvane.exe", true, 0},
      {{"Torvane.exe/sub/", "Torvane.exe"}, u"*", true, 0},
      {{"Torvane.exe/Torvane.exe", "Torvane.exe"}, u"Torvane.exe", true, 1},
      {{"Torvane.exe", "Torvane.exe/x.dll"}, u"*", true, 1},
      {{temp + "/", "Torvane.exe"}, u"*", true, 0},
      {{temp + "/Torvane.exe", "Torvane.exe"}, u"Torvane.exe", true, 1},
      {{"bin/" + lowerTemp + "/", "Torvane.exe"}, u"*", true, 0},
      {{lowerTemp + "/x.dll"}, u"*", false, 1},  // would block that name on a later run
  };
  for (const Case& c : cases) {
    // Each case runs twice: once with an old build already at the target and once with no target
    // file.
    for (bool oldBuild : {true, false}) {  // an update, and a first installation
      CAPTURE(c.names[0]);
      CAPTURE(oldBuild);
      ZipFixture z;
      // Names ending in a slash or backslash are folder entries and get no content.
      for (const auto& n : c.names) z.Add(n, n.back() == '/' || n.back() == '\\' ? "" : kNew);
      Rig rig(z.Build());
      if (oldBuild) rig.files.Put(kProduct, "old build");
      rig.Extract(c.mask);
      // When the product is not installed, an old build stays and a first installation leaves
      // nothing.
      CHECK(rig.Content(kProduct) == (c.installed ? kNew : oldBuild ? "old build" : "(missing)"));
      CHECK_FALSE(rig.files.HasFolder(kProduct));
      CHECK_FALSE(rig.files.HasFolder(tempFolder));
      CHECK_FALSE(rig.files.HasFolder(kDir + FromUtf8(lowerTemp)));
      CHECK_FALSE(rig.files.HasFolder(u"C:\\d\\bin\\" + FromUtf8(lowerTemp)));
      CHECK(rig.prompt.shown.size() == c.failures);
      // Each failure shown is a folder that could not be made under the base folder.
      for (const std::string& shown : rig.prompt.shown) CHECK(shown.rfind("Cannot create folder \"C:\\d\\", 0) == 0);
      CHECK(rig.files.TempFiles().empty());
    }
  }
}

TEST_CASE("the target named writable never gets the read-only bit; other members keep theirs") {
  struct Case {
    const char* what;
    uint16_t versionMadeBy;
    uint32_t externalAttributes;
    uint32_t product, others;
  } cases[] = {
      {"DOS read-only", 0x0014, 0x21, fileattr::kArchive, 0x21},
      {"DOS read-only, hidden", 0x0014, 0x23, fileattr::kHidden | fileattr::kArchive, 0x23},
      {"Unix mode without owner write", 0x0314, 0100444u << 16, fileattr::kNormal, fileattr::kReadOnly},
      {"Unix mode with owner write", 0x0314, 0100644u << 16, fileattr::kNormal, fileattr::kNormal},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    ZipFixture z;
    z.Add("Torvane.exe", kNew).Add("bin/Torvane.exe", "nested").Add("x.dll", "dll");
    for (FixtureMember& m : z.members) {
      m.versionMadeBy = c.versionMadeBy;
      m.externalAttributes = c.externalAttributes;
    }
    Rig rig(z.Build());
    rig.files.Put(kProduct, "old build", fileattr::kReadOnly);
    // Drive letter case, slash direction and name case all differ from kProduct, yet the path
    // names the same file and it still matches.
    rig.zip.WritableTarget = u"c:/D/TORVANE.EXE";  // the same file, written otherwise
    rig.Extract(u"*");
    CHECK(rig.Content(kProduct) == kNew);
    CHECK(rig.files.Find(kProduct)->attributes == c.product);
    CHECK(rig.files.Find(u"C:\\d\\bin\\Torvane.exe")->attributes == c.others);
    CHECK(rig.files.Find(u"C:\\d\\x.dll")->attributes == c.others);
  }
}

TEST_CASE("search attributes and the exclusion mask narrow the selection") {
  ZipFixture z;
  z.Add("a.exe", "a").Add("hidden.exe", "h").Add("device.exe", "d").Add("b.txt", "b");
  // Hidden plus archive: selected by the updaters' attributes but not by archive-or-normal alone.
  z.members[1].externalAttributes = 0x22;
  z.members[2].externalAttributes = 0x40;  // not among the 10431 bits
  struct Case {
    uint32_t attrs;
    const char16_t* exclusion;
    std::vector<Text> written;
  } cases[] = {
      {10431, u"", {u"C:\\d\\a.exe", u"C:\\d\\hidden.exe", u"C:\\d\\b.txt"}},
      {10431, u"*.txt", {u"C:\\d\\a.exe", u"C:\\d\\hidden.exe"}},
      {fileattr::kArchive | fileattr::kNormal, u"", {u"C:\\d\\a.exe", u"C:\\d\\b.txt"}},
  };
  // Every case rebuilds the same fixture into a fresh Rig, so nothing carries over between cases.
  for (const Case& c : cases) {
    Rig rig(z.Build());
    CHECK(rig.Extract(u"*", c.attrs, c.exclusion) == c.written);
  }
}

TEST_CASE("members cross buffer boundaries intact, stored and deflated") {
  const std::string data = RandomBytes(100000, 5) + std::string(100000, 'z');
  ZipFixture z;
  // Method 0 stores and method 8 deflates the same data, half random and half one repeated byte,
  // read through 64-byte buffers.
  z.Add("stored.bin", data, 0).Add("deflated.bin", data, 8);
  Rig rig(z.Build(), 64);
  rig.Extract(u"*.bin");
  CHECK(rig.Content(u"C:\\d\\stored.bin") == data);
  CHECK(rig.Content(u"C:\\d\\deflated.bin") == data);
}

TEST_CASE("opening raises for a missing file and for data without ZIP content") {
  {
    // A missing archive fails in the file layer with EFOpenError; an empty one opens but holds no
    // ZIP data and fails with EZipError.
    Rig rig("");
    rig.zip.FileName = u"C:\\d\\none.zip";
    CHECK_THROWS_AS(rig.zip.OpenArchive(), EFOpenError);
  }
  {
    Rig rig("");
    CHECK_THROWS_WITH_AS(rig.zip.OpenArchive(),
                         "Cannot open archive \"C:\\d\\Torvane.zip\": it holds no ZIP local file header (no ZIP data)",
                         EZipError);
  }
  {
    Rig rig("");
    // Listing or extracting before OpenArchive raises EZipError.
    CHECK_THROWS_AS(rig.zip.MemberNames(), EZipError);
    CHECK_THROWS_AS(rig.zip.ExtractFiles(u"*", 10431, u""), EZipError);
  }
}
