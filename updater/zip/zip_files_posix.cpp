// The archiver's files on a POSIX host: used by the host build of
// zipforge_extract (the bench compares it with Info-ZIP's unzip).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "zip_platform.h"

namespace {

// Only the separators change: each "\" in the UTF-8 form becomes "/".
std::string NativePath(const Text& path) {
  std::string p = ToUtf8(path);
  for (auto& c : p) if (c == '\\') c = '/';
  return p;
}

// Reads errno at the moment of the call, so it must run before any call that may change errno.
Text ErrnoText() { return FromUtf8(std::strerror(errno)); }

class FdArchive : public ArchiveFile {
 public:
  FdArchive(int fd, uint64_t size, Text name) : fd_(fd), size_(size), name_(std::move(name)) {}
  ~FdArchive() override { close(fd_); }
  FdArchive(const FdArchive&) = delete;
  FdArchive& operator=(const FdArchive&) = delete;
  uint64_t Size() const override { return size_; }
  // pread uses no shared file position, so reads at any offset do not depend on order. The loop
  // retries on EINTR, goes on after a partial read, and stops early only when pread returns 0 at
  // the end of the file.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = pread(fd_, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw EZipError(u"Cannot read archive \"" + name_ + u"\". " + ErrnoText());
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_;
  Text name_;
};

class FdTemp : public TempFile {
 public:
  FdTemp(int fd, Text path) : fd_(fd), path_(std::move(path)) {}
  // Finish sets fd_ to -1, so the destructor closes only a file that Finish did not close.
  ~FdTemp() override {
    if (fd_ >= 0) close(fd_);
  }
  FdTemp(const FdTemp&) = delete;
  FdTemp& operator=(const FdTemp&) = delete;
  // write may put fewer bytes than asked; the loop moves on by what was written until nothing is
  // left.
  void Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n) {
      ssize_t put = write(fd_, p, n);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw EFCreateError(u"Cannot write file \"" + path_ + u"\". " + ErrnoText());
      p += put;
      n -= static_cast<size_t>(put);
    }
  }
  void Finish(uint32_t dosDateTime, uint32_t attributes) override {
    if (fdatasync(fd_) != 0) throw EFCreateError(u"Cannot write file \"" + path_ + u"\". " + ErrnoText());
    std::tm t{};
    // The DOS fields are the year since 1980 in bits 25 to 31, the month in 21 to 24, the day in
    // 16 to 20, the hour in 11 to 15, the minute in 5 to 10 and the seconds halved in 0 to 4.
    // tm_year counts from 1900, hence +80, and tm_mon from 0, hence -1; a seconds field of 20
    // gives 40.
    t.tm_year = static_cast<int>((dosDateTime >> 25) & 0x7F) + 80;
    t.tm_mon = static_cast<int>((dosDateTime >> 21) & 0x0F) - 1;
    t.tm_mday = static_cast<int>((dosDateTime >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dosDateTime >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dosDateTime >> 5) & 0x3F);
    t.tm_sec = static_cast<int>(dosDateTime & 0x1F) * 2;
    // -1 lets mktime decide on daylight saving, because the DOS value is local time.
    t.tm_isdst = -1;
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, in whole
    // seconds.
    timespec times[2] = {{0, UTIME_OMIT}, {std::mktime(&t), 0}};
    futimens(fd_, times);  // a date that cannot be set leaves the file's own
    // Of the attributes, only the read-only bit is carried over: mode 0444 takes away all write
    // permission.
    if (attributes & 0x01) fchmod(fd_, 0444);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  Text path_;
};

class PosixFiles : public ZipFiles {
 public:
  // It tries read and write first and falls back to read only; the size from fstat is taken once,
  // at open, and FdArchive keeps it.
  std::unique_ptr<ArchiveFile> OpenArchive(const Text& path) override {
    std::string p = NativePath(path);
    int fd = open(p.c_str(), O_RDWR);
    if (fd < 0) fd = open(p.c_str(), O_RDONLY);
    struct stat st{};
    // The error text is taken before close, which may change errno.
    if (fd < 0 || fstat(fd, &st) != 0) {
      Text error = ErrnoText();
      if (fd >= 0) close(fd);
      throw EFOpenError(u"Cannot open file \"" + path + u"\". " + error);
    }
    return std::make_unique<FdArchive>(fd, static_cast<uint64_t>(st.st_size), path);
  }
  void CreateFolder(const Text& path) override {
    std::string p = NativePath(path);
    struct stat st{};
    // EEXIST is accepted only when the existing path is a folder; a file with that name still
    // raises.
    if (mkdir(p.c_str(), 0755) != 0 && !(errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      throw EFCreateError(u"Cannot create folder \"" + path + u"\". " + ErrnoText());
  }
  std::unique_ptr<TempFile> CreateTemp(const Text& path) override {
    std::string p = NativePath(path);
    // Unlinking first removes a read-only leftover that open could not truncate; if unlink fails,
    // the open after it reports the error.
    unlink(p.c_str());  // one left read-only by a killed run
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw EFCreateError(u"Cannot create file \"" + path + u"\". " + ErrnoText());
    return std::make_unique<FdTemp>(fd, path);
  }
  ReplaceResult Replace(const Text& tempPath, const Text& target) override {
    // rename replaces the target in one step whatever the target's mode, so this version never
    // returns TargetInUse.
    if (rename(NativePath(tempPath).c_str(), NativePath(target).c_str()) != 0)
      throw EFCreateError(u"Cannot create file \"" + target + u"\". " + ErrnoText());
    return ReplaceResult::Replaced;
  }
  // Errors from unlink are ignored, which keeps the noexcept promise.
  void DeleteTemp(const Text& path) noexcept override { unlink(NativePath(path).c_str()); }
};

class StderrPrompt : public FailurePrompt {
 public:
  // It prints the question and answers Abort without waiting for any input.
  FailureAction Ask(const Text& text) override {
    std::fprintf(stderr, "%s\n", ToUtf8(text).c_str());
    return FailureAction::Abort;
  }
};

}  // namespace

std::unique_ptr<ZipFiles> NewPlatformFiles() { return std::make_unique<PosixFiles>(); }
std::unique_ptr<FailurePrompt> NewPlatformPrompt() { return std::make_unique<StderrPrompt>(); }
// Names not marked as UTF-8 are decoded as code page 437 on this host.
Text DecodeOemName(std::string_view bytes) { return DecodeCp437(bytes); }
