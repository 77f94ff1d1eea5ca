#include "zipforge.h"

#include "errors.h"
#include "zip_format.h"

namespace {

Text Quoted(const Text& s) { return u"\"" + s + u"\""; }

bool IsEncrypted(const ZipEntry& e) {
  return (e.flags & (zipfmt::kFlagEncrypted | zipfmt::kFlagStrongEncryption)) != 0;
}

// Search attributes select by the member's attribute bits: a member is
// selected when every bit it carries is in the set. The updaters pass 10431
// = 0x28BF (read-only, hidden, system, volume label, directory, archive,
// normal, compressed, not content indexed), which covers every attribute a
// ZIP member can carry in practice; the device bit (0x40) is not in it.
// Folder entries are selected like files: they create their folder (with
// any missing parents) and are not listed as extracted files.
bool SelectedByAttributes(uint32_t attributes, uint32_t searchAttr) {
  return (attributes & ~searchAttr) == 0;
}

}  // namespace

ZipForge::ZipForge(ZipFiles& files, FailurePrompt& prompt, NameDecoder decodeName, size_t bufferSize)
    : files_(files), prompt_(prompt), decodeName_(std::move(decodeName)), buffers_(bufferSize) {}

ZipForge::~ZipForge() = default;

void ZipForge::OpenArchive() {
  CloseArchive();
  // The file stays open when its content is refused: the archive is closed
  // only by CloseArchive (or with the archiver).
  archive_ = files_.OpenArchive(FileName);
  directory_ = ReadZipDirectory(*archive_, FileName);
  for (const ZipEntry& e : directory_.entries) names_.push_back(decodeName_(e.rawName));
}

bool ZipForge::MayBeFolder(const Text& path, const Text& leaf) const {
  // A folder where a file of the archive goes, or under the name of a
  // temporary file, would keep that file from ever being written, on this
  // run and on every later one: a folder is not a file.
  return !IsTempLeaf(leaf) && fileTargets_.count(FoldedPath(path)) == 0;
}

std::vector<Text> ZipForge::MemberNames() {
  if (!archive_) throw EZipError(u"Archive is not open");
  return names_;
}

void ZipForge::CloseArchive() {
  archive_.reset();
  directory_ = ZipDirectory{};
  names_.clear();
}

Text ZipForge::BaseFolder() const {
  Text base = BaseDir;
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
  return base;
}

void ZipForge::ExtractFiles(const Text& fileMask, uint32_t searchAttr, const Text& exclusionMask) {
  if (!archive_) throw EZipError(u"Archive is not open");
  extracted_.clear();
  // Every file member counts, selected or not: a later extraction may want it.
  fileTargets_.clear();
  for (const Text& name : names_) {
    std::optional<std::vector<Text>> parts = SafeComponents(name);
    if (!parts || IsFolderName(name)) continue;
    Text target = BaseFolder();
    for (const Text& part : *parts) target += part + u'\\';
    target.pop_back();
    fileTargets_.insert(FoldedPath(target));
  }
  for (size_t i = 0; i < directory_.entries.size(); ++i) {
    const ZipEntry& entry = directory_.entries[i];
    const Text& name = names_[i];
    if (!MemberMatchesMask(name, fileMask)) continue;
    if (!exclusionMask.empty() && MemberMatchesMask(name, exclusionMask)) continue;
    if (!SelectedByAttributes(EntryAttributes(entry), searchAttr)) continue;
    for (;;) {
      std::optional<MemberFailure> failure = ExtractMember(entry, name);
      if (!failure) break;
      FailureAction action = Ask(*failure);
      if (action == FailureAction::Abort) return;
      if (action == FailureAction::Ignore) break;
    }
  }
}

FailureAction ZipForge::Ask(const MemberFailure& failure) {
  if (OnMemberFailure) {
    if (std::optional<FailureAction> answer = OnMemberFailure(failure)) return *answer;
  }
  return prompt_.Ask(failure.message + Text(kMemberFailureSuffix));
}

std::optional<MemberFailure> ZipForge::ExtractMember(const ZipEntry& entry, const Text& name) {
  MemberFailure failure{name, Text(), Text(), false};
  try {
    std::optional<std::vector<Text>> parts = SafeComponents(name);
    if (!parts) throw EZipError(u"Unsafe member name " + Quoted(name) + u" is not extracted");
    if (IsSymbolicLink(entry))
      throw EZipError(u"Symbolic link " + Quoted(name) + u" is not extracted");
    if (IsEncrypted(entry))
      throw EZipError(Quoted(name) + u" is encrypted, and no password is set");
    const bool folderEntry = IsFolderName(name);
    if (!folderEntry && entry.method != zipfmt::kMethodStored && entry.method != zipfmt::kMethodDeflated)
      throw EZipError(u"Unsupported compression method " + FromUtf8(std::to_string(entry.method)) +
                      u" in " + Quoted(name));

    // Folders below the base folder, the stored path's and (for a folder
    // entry) its own.
    Text folder = BaseFolder();
    const size_t folderCount = folderEntry ? parts->size() : parts->size() - 1;
    for (size_t k = 0; k < folderCount; ++k) {
      folder += (*parts)[k];
      failure.targetPath = folder;
      if (!MayBeFolder(folder, (*parts)[k])) {
        // A folder entry holds nothing: the file that needs the place wins.
        if (folderEntry) return std::nullopt;
        throw EZipError(u"Cannot create folder " + Quoted(folder) + u": the place is kept for a file");
      }
      files_.CreateFolder(folder);
      folder += u'\\';
    }
    if (folderEntry) return std::nullopt;

    const Text target = folder + parts->back();
    failure.targetPath = target;
    WriteFile(entry, name, folder, target, failure);
    if (failure.targetInUse) return failure;
    extracted_.push_back(target);
    return std::nullopt;
  } catch (const Exception& e) {
    failure.message = e.Message();
    return failure;
  }
}

void ZipForge::WriteFile(const ZipEntry& entry, const Text& name, const Text& folder,
                         const Text& target, MemberFailure& failure) {
  const uint64_t dataOffset = MemberDataOffset(*archive_, entry, name);
  const Text temp = folder + TempLeafFor(target.substr(folder.size()));
  std::unique_ptr<TempFile> file = files_.CreateTemp(temp);
  try {
    StreamMember(*archive_, entry, dataOffset, name, buffers_,
                 [&](const uint8_t* data, size_t n) { file->Write(data, n); });
    uint32_t attributes = EntryAttributes(entry) & fileattr::kApplicable;
    if (FoldedPath(target) == FoldedPath(WritableTarget)) attributes &= ~fileattr::kReadOnly;
    // The date and attributes go on before the move, so that the move is the
    // one step that installs a finished file.
    file->Finish(entry.dosDateTime, attributes ? attributes : fileattr::kNormal);
    file.reset();
    if (files_.Replace(temp, target) == ReplaceResult::TargetInUse) {
      files_.DeleteTemp(temp);
      failure.targetInUse = true;
      failure.message = u"Cannot replace file " + Quoted(target) + u": it is in use";
    }
  } catch (...) {
    file.reset();
    files_.DeleteTemp(temp);
    throw;
  }
}
