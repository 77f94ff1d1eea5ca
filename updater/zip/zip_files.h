// What the archiver needs from the platform: reading the archive, writing the
// extracted members, and asking the user about a member that failed.
// Abstract so that the archiver can be tested (and fuzzed) over an in-memory
// file system; the real implementations are in zipforge_win.cpp and
// zip_files_posix.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "road.h"
#include "text.h"

// An open archive. Raises EZipError when a read fails.
class ArchiveFile {
 public:
  virtual ~ArchiveFile() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
};

// A member being written under its temporary name.
class TempFile {
 public:
  virtual ~TempFile() = default;  // closes, if Finish did not
  virtual void Write(const void* data, size_t n) = 0;
  // Flushes the data to disk, gives the file its DOS date and time (local
  // time, date in the high 16 bits) and its attributes, and closes it.
  virtual void Finish(uint32_t dosDateTime, uint32_t attributes) = 0;
};

enum class ReplaceResult { Replaced, TargetInUse };

// Paths are whole paths with "\" between components. Every operation that
// fails raises an Exception whose message names the path and the cause.
class ZipFiles {
 public:
  virtual ~ZipFiles() = default;
  // Opens for reading and writing with others allowed to read, else for
  // reading only; raises EFOpenError "Cannot open file "%s". %s".
  virtual std::unique_ptr<ArchiveFile> OpenArchive(const Text& path) = 0;
  // Creates one folder; a folder that exists already is no error.
  virtual void CreateFolder(const Text& path) = 0;
  // Creates the file, or empties one left behind (read-only or not).
  virtual std::unique_ptr<TempFile> CreateTemp(const Text& path) = 0;
  // Moves the finished temporary file over the target, replacing it even
  // when it is read-only. TargetInUse when the old target could not be
  // replaced because something holds it (on Windows, after kHeldMoveRetryMs
  // of trying again); the temporary file then stays.
  virtual ReplaceResult Replace(const Text& tempPath, const Text& target) = 0;
  // Deletes a temporary file; never raises (it runs while failing).
  virtual void DeleteTemp(const Text& path) noexcept = 0;
};

// The Abort/Retry/Ignore question about a member that cannot be written.
class FailurePrompt {
 public:
  virtual ~FailurePrompt() = default;
  virtual FailureAction Ask(const Text& text) = 0;
};
