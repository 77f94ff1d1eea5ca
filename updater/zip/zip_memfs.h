// An in-memory stand-in for the file system, for the archiver's tests and
// its fuzz target. It records what was written and can be told to fail.
#pragma once
#include <map>
#include <set>
#include <string>

#include "zip_files.h"

class MemoryFiles : public ZipFiles {
 public:
  struct File {
    Text path;  // as it was written
    std::string bytes;
    uint64_t size = 0;
    uint32_t dosDateTime = 0;
    uint32_t attributes = 0;
  };

  // Without kept data (the fuzz target) only sizes are recorded.
  explicit MemoryFiles(bool keepData = true) : keepData_(keepData) {}

  void Put(const Text& path, std::string bytes, uint32_t attributes = 0);
  const File* Find(const Text& path) const;
  bool HasFolder(const Text& path) const { return folders_.count(Key(path)) != 0; }
  // Every file whose name starts with "~zf": what extraction left behind.
  std::vector<Text> TempFiles() const;
  const std::map<Text, File>& Files() const { return files_; }

  // Failures to stage.
  std::set<Text> failFolders;   // CreateFolder raises for these paths
  std::set<Text> inUse;         // Replace answers TargetInUse for these targets
  uint64_t diskSpace = UINT64_MAX;  // writes beyond this many bytes raise
  int failTempCreations = 0;    // the next n CreateTemp calls raise

  std::unique_ptr<ArchiveFile> OpenArchive(const Text& path) override;
  void CreateFolder(const Text& path) override;
  std::unique_ptr<TempFile> CreateTemp(const Text& path) override;
  ReplaceResult Replace(const Text& tempPath, const Text& target) override;
  void DeleteTemp(const Text& path) noexcept override;

 private:
  class MemTemp;
  static Text Key(const Text& path);
  bool keepData_;
  uint64_t written_ = 0;
  std::map<Text, File> files_;  // by upper-cased path: names do not differ by case
  std::set<Text> folders_;
};
