#include "road.h"

#include <algorithm>

#include "errors.h"
#include "unit1_helpers.h"

namespace {

bool SamePath(TextView a, TextView b) { return AsciiUpper(a) == AsciiUpper(b); }

// The archive must hold the product itself at its root before anything is
// extracted: otherwise an update would write only folder members, or nothing,
// and end as if it had succeeded.
bool HoldsProductAtRoot(TZipForge& zip, const Profile& p) {
  for (const Text& name : zip.MemberNames()) {
    if (name.find_first_of(u"/\\") == Text::npos && SamePath(name, p.productExe)) return true;
  }
  return false;
}

// Lock test, with the profile's reaction to an executable in use. When it
// passes, localAge holds the product's file age, or nothing when there is no
// product.
enum class LockOutcome { Passed, Halt, Idle };

LockOutcome TestProduct(const Profile& p, Desktop& d, const Text& productPath, std::optional<int32_t>& localAge) {
  for (;;) {
    if (!d.FileExists(productPath)) {
      localAge.reset();
      return LockOutcome::Passed;
    }
    if (d.LockTest(productPath) == 0) {
      localAge = d.FileAgeDos(productPath);
      return LockOutcome::Passed;
    }
    if (p.lockedReaction == LockedReaction::MessageAndEnd) {
      d.ShowMessage(p.lockedMessage);
      return LockOutcome::Halt;
    }
    d.SetStayOnTop(false);
    if (d.ShowRetryForm() != 1) return LockOutcome::Idle;
    d.SetStayOnTop(true);
  }
}

}  // namespace

RoadEnd Timer1Timer(const Profile& p, Components& c) {
  Desktop& d = c.desktop;

  Text dir = d.CurrentDirectory();
  if (dir.empty() || dir.back() != u'\\') dir += u'\\';
  const Text productPath = dir + p.productExe;
  const Text archivePath = dir + p.archiveFile;

  if (p.stopFile) {
    d.SaveStopFile(p.stopFile);
    d.Sleep(kStopFileWaitMs);
  }

  c.ucnR.SetServer(BuildServerAddress());
  c.ucnR.SetPassword(Password().View());  // wiped at the end of this statement

  std::optional<int32_t> localAge;
  switch (TestProduct(p, d, productPath, localAge)) {
    case LockOutcome::Passed: break;
    case LockOutcome::Halt: return RoadEnd::Halt;
    case LockOutcome::Idle: return RoadEnd::Idle;
  }

  c.Q.SetSQL(p.firstStatement);
  c.Q.Open();
  if (VarNotEqual(c.Q.FieldByName(p.versionColumn).Value(), Variant::FromInt(p.builtInVersion))) {
    d.ShowMessage(p.versionMessage);
    return RoadEnd::Halt;
  }
  // A missing product is never the stored build, whatever its stored age: a
  // stored age of 0, or NULL, would otherwise match the 0 of no file at all.
  if (localAge && *localAge == c.Q.FieldByName(p.fileAgeColumn).AsInteger()) {
    d.ShowMessage(kAlreadyInstalled);
    return RoadEnd::Halt;
  }
  const int32_t storedAge = c.Q.FieldByName(p.fileAgeColumn).AsInteger();

  c.Q.SetSQL(p.secondStatement);
  c.Q.Open();
  c.Q.FieldByName(p.archiveColumn).AsBlobField().SaveToFile(archivePath);

  // The old executable is not deleted up front: the archiver writes the new
  // one beside it and moves it over the old one only once it is whole and has
  // passed its size and CRC-32 test, so the product is never lost. An old
  // executable that cannot be replaced (the product was started again since
  // the lock test, or a virus scanner holds it longer than the archiver
  // waits) is told with the delete-failure text. The road's own two errors
  // below are worded as that text is: the full path, then what is wrong.
  TZipForge& zip = c.ZipForge1;
  zip.BaseDir = dir;
  zip.FileName = archivePath;
  zip.WritableTarget = productPath;  // a read-only product would fail every later lock test
  zip.OpenArchive();
  if (!HoldsProductAtRoot(zip, p)) {
    zip.CloseArchive();
    throw EUpdateError(archivePath + u" arxivində " + p.productExe + u" faylı yoxdur");
  }
  bool productInUse = false;
  {
    // The answer for the product is the road's own for this one extraction;
    // the archiver gets its handler back however the extraction ends.
    struct Restore {
      TZipForge& zip;
      decltype(TZipForge::OnMemberFailure) previous;
      ~Restore() { zip.OnMemberFailure = std::move(previous); }
    } restore{zip, zip.OnMemberFailure};
    zip.OnMemberFailure = [&](const MemberFailure& f) -> std::optional<FailureAction> {
      if (f.targetInUse && SamePath(f.targetPath, productPath)) {
        productInUse = true;
        return FailureAction::Abort;
      }
      return restore.previous ? restore.previous(f) : std::nullopt;
    };
    zip.ExtractFiles(p.memberMask, kExtractSearchAttr, u"");
  }
  zip.CloseArchive();

  if (productInUse) {
    d.ShowMessage(dir + p.deleteFailure);
    return RoadEnd::Halt;
  }
  const auto& written = zip.ExtractedFiles();
  if (std::none_of(written.begin(), written.end(), [&](const Text& f) { return SamePath(f, productPath); }))
    throw EUpdateError(productPath + u" faylı yenilənmədi");

  d.SetFileDate(productPath, storedAge);
  d.ShellOpen(u"open", productPath, u"", u"", p.showCommand);
  return RoadEnd::Halt;
}
