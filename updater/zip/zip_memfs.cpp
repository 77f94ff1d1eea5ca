/*
 * Implements the archiver's file system in memory: files live in one map keyed by a case- and
 * separator-folded path, folders in a set of such keys, and an open archive reads from its own
 * copy of the stored bytes. A temporary file writes through MemTemp straight into its map entry,
 * and Replace moves that entry to the target's key. Public fields stage failures: folders that
 * cannot be made, targets in use, a disk-space cap and a count of temporary creations to refuse.
 */
#include "zip_memfs.h"

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "zip_names.h"

namespace {

class MemArchive : public ArchiveFile {
 public:
  explicit MemArchive(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  // A read at or past the end gives 0; a read that straddles the end is cut to the bytes left.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;  // a copy: the archive does not change while open
};

}  // namespace

class MemoryFiles::MemTemp : public TempFile {
 public:
  MemTemp(MemoryFiles& fs, File& file) : fs_(fs), file_(file) {}
  void Write(const void* data, size_t n) override {
    // The room left is taken with min so that it stays zero instead of wrapping once written_
    // passes diskSpace; with a cap of 100 and 90 written, a write of 20 is refused. written_ adds
    // up every write and does not fall when a temporary is deleted.
    if (n > fs_.diskSpace - std::min(fs_.diskSpace, fs_.written_))
      throw EFCreateError(u"Cannot write file \"" + file_.path + u"\". There is not enough space on the disk");
    fs_.written_ += n;
    file_.size += n;
    if (fs_.keepData_) file_.bytes.append(static_cast<const char*>(data), n);
  }
  void Finish(uint32_t dosDateTime, uint32_t attributes) override {
    file_.dosDateTime = dosDateTime;
    file_.attributes = attributes;
  }

 private:
  MemoryFiles& fs_;
  File& file_;
};

Text MemoryFiles::Key(const Text& path) { return FoldedPath(path); }

void MemoryFiles::Put(const Text& path, std::string bytes, uint32_t attributes) {
  File& f = files_[Key(path)];
  f = File{path, std::move(bytes), 0, 0, attributes};
  f.size = f.bytes.size();
}

const MemoryFiles::File* MemoryFiles::Find(const Text& path) const {
  auto it = files_.find(Key(path));
  return it == files_.end() ? nullptr : &it->second;
}

std::vector<Text> MemoryFiles::TempFiles() const {
  std::vector<Text> temps;
  for (const auto& [key, f] : files_) {
    size_t slash = f.path.find_last_of(u"\\/");
    if (f.path.compare(slash == Text::npos ? 0 : slash + 1, 3, u"~zf") == 0) temps.push_back(f.path);
  }
  return temps;
}

std::unique_ptr<ArchiveFile> MemoryFiles::OpenArchive(const Text& path) {
  const File* f = Find(path);
  if (!f) throw EFOpenError(u"Cannot open file \"" + path + u"\". The system cannot find the file specified");
  return std::make_unique<MemArchive>(f->bytes);
}

void MemoryFiles::CreateFolder(const Text& path) {
  if (failFolders.count(path) || files_.count(Key(path)))
    throw EFCreateError(u"Cannot create folder \"" + path + u"\". Access is denied");
  folders_.insert(Key(path));
}

std::unique_ptr<TempFile> MemoryFiles::CreateTemp(const Text& path) {
  // A staged failure, or a folder of that name (a folder is not a file).
  const bool staged = failTempCreations > 0;
  if (staged) --failTempCreations;
  if (staged || folders_.count(Key(path)))
    throw EFCreateError(u"Cannot create file \"" + path + u"\". Access is denied");
  // Creating a temporary over an existing key replaces that entry with an empty file.
  File& f = files_[Key(path)];
  f = File{path, {}, 0, 0, 0};
  return std::make_unique<MemTemp>(*this, f);
}

ReplaceResult MemoryFiles::Replace(const Text& tempPath, const Text& target) {
  if (inUse.count(target)) return ReplaceResult::TargetInUse;
  if (folders_.count(Key(target)))
    throw EFCreateError(u"Cannot create file \"" + target + u"\". Access is denied");
  auto it = files_.find(Key(tempPath));
  File moved = std::move(it->second);
  files_.erase(it);
  moved.path = target;
  files_[Key(target)] = std::move(moved);
  return ReplaceResult::Replaced;
}

void MemoryFiles::DeleteTemp(const Text& path) noexcept { files_.erase(Key(path)); }
