// The road's decisions against fakes that record what they were asked to do:
// which boxes were shown, which statements ran, which files were written,
// what was started.
#include "road.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctest.h"
#include "errors.h"
#include "freed_memory_watch.h"
#include "unit1_helpers.h"

namespace {

using Log = std::vector<std::string>;

// The age is a marker of who wrote the file last: the stop file gets 1, a saved archive 7, an
// extracted member 99, and SetFileDate overwrites it with the stored age.
struct FakeFile {
  std::string bytes;
  int32_t age;
};

// All fakes hold a reference to one World and append to its log in call order, which the tests
// compare entry by entry. Files are keyed by exact full path, so unlike the road's SamePath,
// "C:\\work\\X" and "C:\\work\\x" are different entries here.
struct World {
  Text dir = u"C:\\work";
  std::map<Text, FakeFile> files;  // by full path
  std::vector<Text> lockedFiles;   // fail the lock test while listed
  std::vector<Text> inUseAtReplace;  // cannot be replaced by the archiver
  Log log;
  // Each form shown uses up one Ok answer and then answers 2. onRetryForm runs while the form is
  // up, before it answers, so a test can release the lock or remove the product meanwhile.
  int retryAnswers = 0;            // Ok answers the retry form gives before "Çıx"
  std::function<void()> onRetryForm;
  bool IsLocked(const Text& path) const {
    for (auto& l : lockedFiles) if (l == path) return true;
    return false;
  }
  void Note(const std::string& s) { log.push_back(s); }
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(World& w) : w_(w) {}
  Text CurrentDirectory() override { return w_.dir; }
  void SaveStopFile(const Text& name) override {
    // A backslash is added only when missing, as the road does, so "C:\\work" and "C:\\work\\"
    // both give "C:\\work\\dayan.qz".
    Text dir = w_.dir.back() == u'\\' ? w_.dir : w_.dir + u"\\";
    w_.files[dir + name] = {"Memo1\r\n", 1};
    w_.Note("stop file " + ToUtf8(name));
  }
  void Sleep(uint32_t ms) override { w_.Note("sleep " + std::to_string(ms)); }
  bool FileExists(const Text& path) override { return w_.files.count(path) != 0; }
  // 32 stands for any nonzero system error; the road only tests against 0.
  uint32_t LockTest(const Text& path) override { return w_.IsLocked(path) ? 32 : 0; }
  // at() throws for a file the world lacks; the road asks only after FileExists returned true.
  int32_t FileAgeDos(const Text& path) override { return w_.files.at(path).age; }
  void SetFileDate(const Text& path, int32_t age) override {
    auto it = w_.files.find(path);
    if (it != w_.files.end()) it->second.age = age;
    w_.Note("date " + ToUtf8(path) + " " + std::to_string(age));
  }
  void ShellOpen(const Text& verb, const Text& file, const Text& params, const Text& dir, int show) override {
    w_.Note("start " + ToUtf8(verb) + " " + ToUtf8(file) + " [" + ToUtf8(params) + "] [" + ToUtf8(dir) + "] " +
            std::to_string(show));
  }
  void ShowMessage(const Text& text) override { w_.Note("message " + ToUtf8(text)); }
  void SetStayOnTop(bool on) override { w_.Note(on ? "stay on top" : "normal window"); }
  // With retryAnswers 2, the first two forms answer 1 (Ok) and the third answers 2; the hook runs
  // before the answer is chosen.
  int ShowRetryForm() override {
    w_.Note("retry form");
    if (w_.onRetryForm) w_.onRetryForm();
    if (w_.retryAnswers > 0) {
      --w_.retryAnswers;
      return 1;
    }
    return 2;
  }

 private:
  World& w_;
};

// One result set: column names and the first row (empty: no row).
struct Result {
  // columns and row are parallel. An empty row means a result without rows, and every column then
  // reads NULL. blob marks the columns AsBlobField accepts; entries past its end count as not
  // blob.
  std::vector<std::string> columns;
  std::vector<Variant> row;
  std::vector<bool> blob;
};

class FakeBlob final : public TBlobField {
 public:
  FakeBlob(World& w, std::string bytes) : w_(w), bytes_(std::move(bytes)) {}
  void SaveToFile(const Text& path) override {
    w_.files[path] = {bytes_, 7};
    w_.Note("save " + ToUtf8(path));
  }

 private:
  World& w_;
  std::string bytes_;
};

class FakeField final : public TField {
 public:
  // blob_ is built from v_, so v_ must stay declared before blob_. Any value that is not bytes,
  // NULL included, gives an empty blob, so SaveToFile writes an empty file as TBlobField requires.
  FakeField(World& w, Variant v, bool isBlob) : v_(std::move(v)), blob_(w, v_.type() == Variant::Type::Bytes ? v_.AsBytes() : ""), isBlob_(isBlob) {}
  Variant Value() override { return v_; }
  // NULL, and therefore a result without rows, reads as 0, which is what lets a NULL stored age
  // meet the 0 case of the missing-executable test.
  int32_t AsInteger() override { return v_.IsNull() ? 0 : static_cast<int32_t>(v_.AsInt64()); }
  TBlobField& AsBlobField() override {
    if (!isBlob_) throw EInvalidCast(u"Invalid class typecast");
    return blob_;
  }

 private:
  Variant v_;
  FakeBlob blob_;
  bool isBlob_;
};

// One object is both connection and query, so the Rig passes db twice. SetPassword copies into the
// public password, which the password test reserves ahead so that this copy allocates nothing.
class FakeDb final : public TUniConnection, public TUniQuery {
 public:
  explicit FakeDb(World& w) : w_(w) {}
  std::map<Text, Result> results;
  Text server, password;

  void SetServer(const Text& s) override { server = s; }
  void SetPassword(TextView p) override { password.assign(p); }
  // Clearing the fields here means a column of the first statement cannot be read after the second
  // SetSQL: FieldByName then raises.
  void SetSQL(const Text& sql) override { sql_ = sql; fields_.clear(); }
  void Open() override {
    w_.Note("query " + ToUtf8(sql_));
    // at() throws for a statement text the test did not register, so any SQL other than the
    // profile's two exact strings fails the run.
    const Result& r = results.at(sql_);
    for (size_t i = 0; i < r.columns.size(); ++i)
      fields_.emplace(FromUtf8(r.columns[i]),
                      FakeField(w_, r.row.empty() ? Variant() : r.row[i], i < r.blob.size() && r.blob[i]));
  }
  TField& FieldByName(const Text& name) override {
    auto it = fields_.find(name);
    if (it == fields_.end()) throw EDatabaseError(u"Q: Field '" + name + u"' not found");
    return it->second;
  }

 private:
  World& w_;
  Text sql_;
  std::map<Text, FakeField> fields_;
};

struct FakeMember {
  std::string name;
  std::string bytes;
  bool failsTest = false;
};

// Members are matched by their leaf name against the mask, ignoring case, and written under
// BaseDir with '/' turned into '\\'. A failing member goes to OnMemberFailure first and falls back
// to boxAnswer.
class FakeZip final : public TZipForge {
 public:
  explicit FakeZip(World& w) : w_(w) {}
  std::vector<FakeMember> members;
  FailureAction boxAnswer = FailureAction::Ignore;
  bool extractionRaises = false;
  Text writableAtExtraction;  // WritableTarget as the road set it

  void OpenArchive() override {
    // A NULL blob saved an empty file, and opening it raises EZipError, as the empty-archive case
    // expects.
    if (w_.files.at(FileName).bytes.empty()) throw EZipError(u"Archive holds no local file header");
    w_.Note("open archive");
  }
  std::vector<Text> MemberNames() override {
    std::vector<Text> names;
    for (auto& m : members) names.push_back(FromUtf8(m.name));
    return names;
  }
  void ExtractFiles(const Text& mask, uint32_t attr, const Text& exclusion) override {
    CHECK(attr == 10431);
    CHECK(exclusion.empty());
    // This is recorded before the possible raise, so the read-only test sees the target even when
    // extraction fails.
    writableAtExtraction = WritableTarget;
    if (extractionRaises) throw EZipError(u"read error");
    extracted_.clear();
    for (auto& m : members) {
      Text name = FromUtf8(m.name);
      // "sub/MORVEL2.EXE" has the leaf "MORVEL2.EXE", which matches the mask "morvel2.exe" once
      // both are upper-cased.
      Text leaf = name.substr(name.find_last_of(u"/") == Text::npos ? 0 : name.find_last_of(u"/") + 1);
      if (AsciiUpper(leaf) != AsciiUpper(mask)) continue;
      Text target = BaseDir + name;
      for (auto& c : target) if (c == u'/') c = u'\\';
      bool inUse = false;
      for (auto& l : w_.inUseAtReplace) inUse = inUse || l == target;
      if (m.failsTest || inUse) {
        // targetInUse is true only for a target listed in inUseAtReplace whose member passed its
        // test; a failed test always reports false.
        MemberFailure f{name, target, u"CRC error", !m.failsTest};
        std::optional<FailureAction> a = OnMemberFailure ? OnMemberFailure(f) : std::nullopt;
        // No handler, or a handler answering nothing, logs the box and takes boxAnswer (Ignore by
        // default). Abort stops at this member; Retry and Ignore both move on to the next one
        // here.
        if (!a) { w_.Note("archiver box " + m.name); a = boxAnswer; }
        if (*a == FailureAction::Abort) break;
        continue;
      }
      w_.files[target] = {m.bytes, 99};
      extracted_.push_back(target);
      w_.Note("extract " + ToUtf8(target));
    }
  }
  void CloseArchive() override { w_.Note("close archive"); }
  const std::vector<Text>& ExtractedFiles() const override { return extracted_; }

 private:
  World& w_;
  std::vector<Text> extracted_;
};

// The fakes hold references to w, so w must stay declared first, and c after db, zip and desktop.
// By default the stored version equals the built-in one, the stored age is 555, the blob holds
// "PK", and the archive holds only the product at its root.
struct Rig {
  World w;
  FakeDesktop desktop{w};
  FakeDb db{w};
  FakeZip zip{w};
  Components c{db, db, zip, desktop};
  const Profile& p;

  explicit Rig(const Profile& profile, Variant version = Variant(), int32_t storedAge = 555) : p(profile) {
    // A NULL argument means "the built-in version", so a test that wants a NULL stored version
    // calls SetStored after construction.
    if (version.IsNull()) version = Variant::FromInt(p.builtInVersion);
    SetStored(version, Variant::FromInt(storedAge));
    db.results[p.secondStatement] = {{ToUtf8(p.archiveColumn)}, {Variant::FromBytes("PK")}, {true}};
    zip.members = {{ToUtf8(p.productExe), "new build"}};
  }
  void SetStored(Variant version, Variant age) {
    db.results[p.firstStatement] = {{ToUtf8(p.versionColumn), ToUtf8(p.fileAgeColumn)}, {version, age}, {}};
  }
  Text Dir() const { return w.dir.back() == u'\\' ? w.dir : w.dir + u"\\"; }
  Text Product() const { return Dir() + p.productExe; }
  // The default age of 111 differs from the stored 555, so the road passes the already-installed
  // check.
  void OldProduct(int32_t age = 111) { w.files[Product()] = {"old build", age}; }
  RoadEnd Run() { return Timer1Timer(p, c); }
  bool Has(const std::string& entry) const {
    for (auto& e : w.log) if (e == entry) return true;
    return false;
  }
};

const Profile* const kAll[] = {&kQZYenile, &kMorvel2yenile, &kBrandelYenile, &kCorvikYenile, &kLumtaverYenile};

}  // namespace

// The stop file and the 3000 ms sleep lead the log only for profiles that have a stop file. "date
// ... 555" shows the stored age replacing the 99 that the extraction stamped.
TEST_CASE("a successful update, in the order of the road, for every product") {
  for (const Profile* p : kAll) {
    CAPTURE(ToUtf8(p->productExe));
    Rig r(*p);
    r.OldProduct();
    CHECK(r.Run() == RoadEnd::Halt);

    const std::string dir = "C:\\work\\", exe = ToUtf8(p->productExe);
    Log expected;
    if (p->stopFile) expected = {"stop file " + ToUtf8(p->stopFile), "sleep 3000"};
    Log rest = {
        "query " + ToUtf8(p->firstStatement),
        "query " + ToUtf8(p->secondStatement),
        "save " + dir + ToUtf8(p->archiveFile),
        "open archive",
        "extract " + dir + exe,
        "close archive",
        "date " + dir + exe + " 555",
        "start open " + dir + exe + " [] [] " + std::to_string(p->showCommand),
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    CHECK(r.w.log == expected);
    CHECK(r.w.files.at(r.Product()).bytes == "new build");
    CHECK(r.w.files.at(r.Product()).age == 555);
    CHECK(r.db.server == BuildServerAddress());
    CHECK(r.db.password == Password().View());
  }
}

TEST_CASE("the archiver is told to write the product without the read-only bit") {
  for (const Profile* p : kAll) {
    CAPTURE(ToUtf8(p->productExe));
    Rig r(*p);
    // A trailing backslash here checks that WritableTarget gets no second one.
    r.w.dir = u"C:\\work\\";
    r.Run();
    CHECK(r.zip.writableAtExtraction == u"C:\\work\\" + Text(p->productExe));
  }
}

TEST_CASE("the password reaches the connection and no freed memory holds a copy of it") {
  Password expected;
  // The password without its first two characters is watched as well, so a partial copy freed on
  // the way also counts as a hit.
  const Text digits(expected.View().substr(2));
  Rig r(kMorvel2yenile);
  r.OldProduct();
  r.db.password.reserve(32);  // the fake's own copy needs no allocation on the way
  {
    FreedMemoryWatch watch({expected.View(), digits});
    CHECK(r.Run() == RoadEnd::Halt);
    // At least one free must be seen; otherwise Hits() == 0 would prove nothing.
    CHECK(watch.Freed() > 0);  // the road does free memory on the way
    CHECK(watch.Hits() == 0);
  }
  CHECK(r.db.password == expected.View());
}

// Text "1" equals 1 and float 2.0 equals Corvik's 2 under VarNotEqual, so those cases pass the
// version check and stop at equal ages (9 and 9). Local and stored -1 also match and count as
// installed.
TEST_CASE("refusals end with their message and nothing written but the stop file") {
  struct Case {
    const char* name;
    const Profile* p;
    Variant version;
    int32_t local, stored;
    const char16_t* message;
  } cases[] = {
      {"NULL version", &kMorvel2yenile, Variant(), 111, 555, kMorvel2yenile.versionMessage},
      {"version 2 for a version-1 updater", &kLumtaverYenile, Variant::FromInt(2), 111, 555, kLumtaverYenile.versionMessage},
      {"version 1 for CorvikYenile", &kCorvikYenile, Variant::FromInt(1), 111, 555, kCorvikYenile.versionMessage},
      {"equal file ages", &kBrandelYenile, Variant::FromInt(1), 555, 555, kAlreadyInstalled},
      {"both ages unreadable", &kMorvel2yenile, Variant::FromInt(1), -1, -1, kAlreadyInstalled},
      {"text 1 passes, ages equal", &kMorvel2yenile, Variant::FromText(u"1"), 9, 9, kAlreadyInstalled},
      {"float 2.0 passes CorvikYenile", &kCorvikYenile, Variant::FromFloat(2.0), 9, 9, kAlreadyInstalled},
  };
  for (auto& c : cases) {
    CAPTURE(c.name);
    // The Rig gets version 0 only to be overwritten by SetStored, which can store the NULL that
    // the constructor would replace.
    Rig r(*c.p, Variant::FromInt(0), c.stored);
    r.SetStored(c.version.IsNull() ? Variant() : c.version, Variant::FromInt(c.stored));
    r.OldProduct(c.local);
    CHECK(r.Run() == RoadEnd::Halt);
    CHECK(r.w.log.back() == "message " + ToUtf8(c.message));
    CHECK_FALSE(r.Has("query " + ToUtf8(c.p->secondStatement)));
    CHECK(r.w.files.at(r.Product()).bytes == "old build");
  }
}

TEST_CASE("an empty table reads as a NULL version") {
  Rig r(kMorvel2yenile);
  // Clearing the row makes both columns NULL, and a NULL version differs from 1.
  r.db.results[kMorvel2yenile.firstStatement].row.clear();
  CHECK(r.Run() == RoadEnd::Halt);
  CHECK(r.w.log.back() == "message " + ToUtf8(kMorvel2yenile.versionMessage));
}

TEST_CASE("a missing executable is installed whatever the stored file age") {
  struct Case {
    const char* name;
    Variant storedAge;
  } cases[] = {
      {"stored age 0", Variant::FromInt(0)},
      {"stored age NULL (reads as 0)", Variant()},
      {"any other stored age", Variant::FromInt(1234)},
  };
  for (auto& c : cases) {
    CAPTURE(c.name);
    // No OldProduct: FileExists fails, localAge stays empty, and even a stored age of 0, or a NULL
    // that reads as 0, cannot match.
    Rig r(kLumtaverYenile);
    r.SetStored(Variant::FromInt(1), c.storedAge);
    CHECK(r.Run() == RoadEnd::Halt);
    CHECK_FALSE(r.Has("message Bu versiya endirilib"));
    CHECK(r.w.files.at(r.Product()).bytes == "new build");
    CHECK(r.w.log.back() == "start open C:\\work\\lumtaver.exe [] [] 1");
  }
}

TEST_CASE("a product in use: the locked message, before any query") {
  Rig r(kBrandelYenile);
  r.OldProduct();
  r.w.lockedFiles = {r.Product()};
  // Brandel reacts with MessageAndEnd, so the log ends with its locked message and no query ever
  // runs.
  CHECK(r.Run() == RoadEnd::Halt);
  CHECK(r.w.log == Log{"stop file dayan.brandel1", "sleep 3000", "message Brandel1 proqramını bağlayın"});
}

TEST_CASE("QZYenile's retry loop") {
  SUBCASE("Ok while still held shows the form again; released, the update goes on") {
    Rig r(kQZYenile);
    r.OldProduct();
    r.w.lockedFiles = {r.Product()};
    r.w.retryAnswers = 2;
    int shown = 0;
    // The lock is released while the second form is shown, so the Ok that follows leads to a lock
    // test that passes.
    r.w.onRetryForm = [&] { if (++shown == 2) r.w.lockedFiles.clear(); };
    CHECK(r.Run() == RoadEnd::Halt);
    Log head(r.w.log.begin(), r.w.log.begin() + 8);
    CHECK(head == Log{"stop file dayan.qz", "sleep 3000", "normal window", "retry form", "stay on top",
                      "normal window", "retry form", "stay on top"});
    CHECK(r.w.files.at(r.Product()).bytes == "new build");
  }
  SUBCASE("the executable removed meanwhile: installed, also for a stored age of 0") {
    // A NULL version picks the built-in 1, and the stored age is 0. Once the product is erased
    // during the form, localAge is empty and 0 is not taken as installed.
    Rig r(kQZYenile, Variant(), 0);
    r.OldProduct();
    r.w.lockedFiles = {r.Product()};
    r.w.retryAnswers = 1;
    r.w.onRetryForm = [&] { r.w.files.erase(r.Product()); };
    CHECK(r.Run() == RoadEnd::Halt);
    CHECK(r.w.files.at(r.Product()).bytes == "new build");
    CHECK(r.w.log.back() == "start open C:\\work\\Torvane.exe [] [] 3");
  }
  SUBCASE("giving up returns quietly: no query, no message, a normal window") {
    Rig r(kQZYenile);
    r.OldProduct();
    r.w.lockedFiles = {r.Product()};
    // No Ok answers: the first form returns 2, the road ends idle, and "stay on top" is never
    // logged again.
    CHECK(r.Run() == RoadEnd::Idle);
    CHECK(r.w.log == Log{"stop file dayan.qz", "sleep 3000", "normal window", "retry form"});
  }
}

TEST_CASE("the product is never lost and never reported installed when it was not") {
  SUBCASE("an archive without the product at its root: an error, the old build stays") {
    Rig r(kMorvel2yenile);
    r.OldProduct();
    // "sub/morvel2.exe" contains a slash and readme.txt is not the product, so the check fails
    // before any extraction.
    r.zip.members = {{"sub/morvel2.exe", "new build"}, {"readme.txt", "x"}};
    CHECK_THROWS_WITH_AS(r.Run(), "C:\\work\\morvel2.zip arxivində morvel2.exe faylı yoxdur", EUpdateError);
    CHECK(r.w.files.at(r.Product()).bytes == "old build");
    CHECK_FALSE(r.w.files.count(u"C:\\work\\sub\\morvel2.exe"));
    CHECK_FALSE(r.Has("start open C:\\work\\morvel2.exe [] [] 3"));
  }
  SUBCASE("an empty archive (NULL blob): the archiver's error, the old build stays") {
    Rig r(kMorvel2yenile);
    r.OldProduct();
    // A NULL blob value saves an empty archive file, which OpenArchive rejects.
    r.db.results[kMorvel2yenile.secondStatement].row = {Variant()};
    CHECK_THROWS_AS(r.Run(), EZipError);
    CHECK(r.w.files.at(r.Product()).bytes == "old build");
  }
  SUBCASE("the product member fails its test and is ignored in the box: an error") {
    Rig r(kCorvikYenile, Variant::FromInt(2));
    r.OldProduct();
    // The handler sees targetInUse false and passes the failure on to the unset previous handler,
    // so the box answers Ignore, nothing is written, and the road raises.
    r.zip.members[0].failsTest = true;
    CHECK_THROWS_WITH_AS(r.Run(), "C:\\work\\Corvik.exe faylı yenilənmədi", EUpdateError);
    CHECK(r.Has("archiver box Corvik.exe"));
    CHECK(r.w.files.at(r.Product()).bytes == "old build");
  }
  SUBCASE("folder and root members: both written in archive order, the product started") {
    Rig r(kMorvel2yenile);
    // Both leaves match the mask; "C:\\work\\Morvel2.exe" counts as the product because SamePath
    // ignores case.
    r.zip.members = {{"sub/MORVEL2.EXE", "copy"}, {"Morvel2.exe", "new build"}};
    CHECK(r.Run() == RoadEnd::Halt);
    CHECK(r.w.files.at(u"C:\\work\\sub\\MORVEL2.EXE").bytes == "copy");
    CHECK(r.w.files.at(u"C:\\work\\Morvel2.exe").bytes == "new build");
  }
  SUBCASE("the old executable in use at the replace: the delete-failure text, the old build stays") {
    Rig r(kLumtaverYenile);
    r.OldProduct();
    // The road's handler sees the product in use and answers Abort itself, so no box is shown, and
    // the text is the directory followed by deleteFailure.
    r.w.inUseAtReplace = {r.Product()};  // started again after the lock test
    CHECK(r.Run() == RoadEnd::Halt);
    CHECK(r.w.log.back() == "message C:\\work\\lumtaver.exe faylı silinmir");
    CHECK_FALSE(r.Has("archiver box lumtaver.exe"));
    CHECK(r.w.files.at(r.Product()).bytes == "old build");
  }
}

TEST_CASE("the archiver gets its own failure handler back, also when extraction raises") {
  Rig r(kMorvel2yenile);
  r.OldProduct();
  r.zip.extractionRaises = true;
  CHECK_THROWS_AS(r.Run(), EZipError);
  // FakeZip's handler starts unset, and the Restore in the road puts that empty handler back while
  // the exception unwinds.
  CHECK_FALSE(r.zip.OnMemberFailure);
  CHECK(r.w.files.at(r.Product()).bytes == "old build");
}

TEST_CASE("a drive root as current directory gets no second backslash") {
  Rig r(kMorvel2yenile);
  r.w.dir = u"R:\\";
  r.OldProduct();
  CHECK(r.Run() == RoadEnd::Halt);
  CHECK(r.Has("save R:\\morvel2.zip"));
  // "R:\\" already ends with a backslash, so the paths become "R:\\morvel2.zip" and
  // "R:\\morvel2.exe".
  CHECK(r.w.log.back() == "start open R:\\morvel2.exe [] [] 3");
}

TEST_CASE("errors of the platform leave the road") {
  SUBCASE("a missing column") {
    Rig r(kMorvel2yenile);
    // Without OldProduct, localAge is empty and the age comparison is skipped, so the error comes
    // from reading storedAge.
    r.db.results[kMorvel2yenile.firstStatement].columns[1] = "other";
    CHECK_THROWS_WITH_AS(r.Run(), "Q: Field 'morvel2fileage' not found", EDatabaseError);
  }
  SUBCASE("an archive column that is not a blob") {
    Rig r(kMorvel2yenile);
    // AsBlobField raises before SaveToFile, so no archive file appears.
    r.db.results[kMorvel2yenile.secondStatement].blob = {false};
    CHECK_THROWS_AS(r.Run(), EInvalidCast);
    CHECK_FALSE(r.w.files.count(u"C:\\work\\morvel2.zip"));
  }
  SUBCASE("a version text that is no number") {
    // Comparing the text "bir" with the built-in 1 raises before any message is shown.
    Rig r(kMorvel2yenile, Variant::FromText(u"bir"));
    CHECK_THROWS_AS(r.Run(), EVariantTypeCastError);
  }
}
