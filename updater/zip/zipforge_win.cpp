// The archiver's files, failure box and OEM names on Windows.
#include <windows.h>

#include <algorithm>

#include "app_title.h"
#include "errors.h"
#include "wide.h"
#include "win_file.h"
#include "zip_platform.h"

namespace {

// Puts a path inside double quotes for messages.
Text Quoted(const Text& s) { return u"\"" + s + u"\""; }

// How often a held-up move is tried again within kHeldMoveRetryMs.
constexpr DWORD kHeldMoveRetryStepMs = 50;

// The errors of a move that another process's open handle causes.
bool IsHeld(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// Builds texts such as "Cannot create folder "C:\d\a". <system message>", which the prompt shows
// and the tests match by prefix.
[[noreturn]] void RaiseCreate(const Text& what, const Text& path, DWORD error) {
  throw EFCreateError(u"Cannot " + what + u" " + Quoted(path) + u". " + SysErrorMessage(error));
}

// Reads the archive at explicit offsets through one handle, so no shared file position exists
// between reads.
class WinArchive : public ArchiveFile {
 public:
  WinArchive(HANDLE h, uint64_t size, Text name) : h_(h), size_(size), name_(std::move(name)) {}
  uint64_t Size() const override { return size_; }
  // Returns fewer than n bytes only at the size recorded at open or at end of file. Bytes added to
  // the file later are never read.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    size_t done = 0;
    while (done < n && offset + done < size_) {
      OVERLAPPED at{};
      // The 64-bit offset is split into the low and high DWORDs that OVERLAPPED takes.
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      // ReadFile takes a DWORD count, so one call reads at most 1 GiB.
      DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30)), got = 0;
      if (!ReadFile(h_.get(), static_cast<char*>(buffer) + done, want, &got, &at)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        throw EZipError(u"Cannot read archive " + Quoted(name_) + u". " + SysErrorMessage(error));
      }
      // A successful read of zero bytes also ends the loop, which would otherwise spin.
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  FileHandle h_;
  uint64_t size_;
  Text name_;
};

class WinTemp : public TempFile {
 public:
  WinTemp(HANDLE h, Text path) : h_(h), path_(std::move(path)) {}
  // A short write advances by the bytes actually put and loops for the rest, in chunks of at most
  // 1 GiB.
  void Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), put = 0;
      if (!WriteFile(h_.get(), p, chunk, &put, nullptr)) RaiseCreate(u"write file", path_, GetLastError());
      p += put;
      n -= put;
    }
  }
  // The file time is set while the handle is still open, since SetFileTime needs it. The
  // attributes are set by path after closing.
  void Finish(uint32_t dosDateTime, uint32_t attributes) override {
    if (!FlushFileBuffers(h_.get())) RaiseCreate(u"write file", path_, GetLastError());
    // An impossible stored date leaves the file with the time of its writing.
    FILETIME local, utc;
    // The high word holds the DOS date and the low word the time. The stored local time is
    // converted to UTC.
    if (DosDateTimeToFileTime(static_cast<WORD>(dosDateTime >> 16), static_cast<WORD>(dosDateTime), &local) &&
        LocalFileTimeToFileTime(&local, &utc))
      SetFileTime(h_.get(), nullptr, nullptr, &utc);
    if (!h_.Close()) RaiseCreate(u"write file", path_, GetLastError());
    if (!SetFileAttributesW(LongPath(path_).c_str(), attributes))
      RaiseCreate(u"set the attributes of", path_, GetLastError());
  }

 private:
  FileHandle h_;
  Text path_;
};

class WinFiles : public ZipFiles {
 public:
  std::unique_ptr<ArchiveFile> OpenArchive(const Text& path) override {
    const std::wstring p = LongPath(path);
    // Read and write access is tried first and read-only access second. Both let other processes
    // only read.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      throw EFOpenError(u"Cannot open file " + Quoted(path) + u". " + SysErrorMessage(error));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
      DWORD error = GetLastError();
      CloseHandle(h);
      throw EFOpenError(u"Cannot open file " + Quoted(path) + u". " + SysErrorMessage(error));
    }
    return std::make_unique<WinArchive>(h, static_cast<uint64_t>(size.QuadPart), path);
  }

  void CreateFolder(const Text& path) override {
    const std::wstring p = LongPath(path);
    // A folder that already exists counts as made, but a file at that path raises with the
    // creation error.
    if (CreateDirectoryW(p.c_str(), nullptr)) return;
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return;
    RaiseCreate(u"create folder", path, error);
  }

  std::unique_ptr<TempFile> CreateTemp(const Text& path) override {
    const std::wstring p = LongPath(path);
    // A temporary file left read-only by a killed run is taken over.
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Sharing mode 0 keeps the temporary file exclusive, and CREATE_ALWAYS truncates one left by
    // an earlier run.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) RaiseCreate(u"create file", path, GetLastError());
    return std::make_unique<WinTemp>(h, path);
  }

  ReplaceResult Replace(const Text& tempPath, const Text& target) override {
    const std::wstring from = LongPath(tempPath), to = LongPath(target);
    const DWORD old = GetFileAttributesW(to.c_str());
    // A folder at the target raises at once instead of being moved over.
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY))
      RaiseCreate(u"create file", target, ERROR_ALREADY_EXISTS);
    // A read-only target cannot be replaced until it is writable again.
    const bool clearedReadOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) &&
                                 SetFileAttributesW(to.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
    // Another process may hold the new file or the old one for a moment (a
    // virus scanner or indexer looking at a freshly written executable): the
    // move is tried again for a bounded time before the target counts as in use.
    const ULONGLONG deadline = GetTickCount64() + kHeldMoveRetryMs;
    DWORD error = 0;
    for (;;) {
      // MOVEFILE_WRITE_THROUGH makes the call return only once the move is flushed to disk.
      if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ReplaceResult::Replaced;
      error = GetLastError();
      if (!IsHeld(error) || GetTickCount64() >= deadline) break;
      Sleep(kHeldMoveRetryStepMs);
    }
    // When the move fails, the target gets back the read-only bit cleared above.
    if (clearedReadOnly) SetFileAttributesW(to.c_str(), old);
    // "In use" is reported only for a target that existed. A held move onto a new path raises like
    // any other error.
    if (old != INVALID_FILE_ATTRIBUTES && IsHeld(error)) return ReplaceResult::TargetInUse;
    RaiseCreate(u"create file", target, error);
  }

  // Errors are ignored. The attribute reset lets a read-only leftover be deleted.
  void DeleteTemp(const Text& path) noexcept override {
    const std::wstring p = LongPath(path);
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(p.c_str());
  }
};

// Shows the failure text in an Abort/Retry/Ignore box titled with the application title.
class MessageBoxPrompt : public FailurePrompt {
 public:
  FailureAction Ask(const Text& text) override {
    switch (MessageBoxW(GetActiveWindow(), W(text).c_str(), W(ApplicationTitle()).c_str(),
                        MB_ABORTRETRYIGNORE | MB_ICONERROR)) {
      case IDRETRY: return FailureAction::Retry;
      case IDIGNORE: return FailureAction::Ignore;
      default: return FailureAction::Abort;  // IDABORT, or no box at all
    }
  }
};

}  // namespace

std::unique_ptr<ZipFiles> NewPlatformFiles() { return std::make_unique<WinFiles>(); }
std::unique_ptr<FailurePrompt> NewPlatformPrompt() { return std::make_unique<MessageBoxPrompt>(); }

Text DecodeOemName(std::string_view bytes) {
  if (bytes.empty()) return Text();
  const int n = static_cast<int>(bytes.size());
  std::wstring out(bytes.size(), L'\0');  // one UTF-16 unit per byte at most
  // n is also the output capacity, since one byte never yields more than one UTF-16 unit.
  int got = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), n, out.data(), n);
  // A failed conversion returns 0, which leaves an empty name.
  out.resize(got > 0 ? got : 0);
  return T(out);
}
