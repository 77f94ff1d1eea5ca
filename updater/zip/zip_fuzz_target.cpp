/*
 * Feeds one fuzz input to the archiver as the only file of an in-memory file system, opens it,
 * extracts every member below a fixed base folder and then checks what was written. An input that
 * OpenArchive rejects with EZipError ends the run quietly, while a broken invariant prints the
 * offending path and aborts, which the fuzzer records as a crash.
 */
#include "zip_fuzz_target.h"

#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "zip_memfs.h"
#include "zipforge.h"

namespace {

// Answers Retry once per failure run, then Ignore, so that retries are
// exercised too.
class AlternatingPrompt : public FailurePrompt {
 public:
  // The toggle is kept across members, so after a retry that succeeds, the next failing member is
  // first answered with Ignore.
  FailureAction Ask(const Text&) override {
    retry_ = !retry_;
    return retry_ ? FailureAction::Retry : FailureAction::Ignore;
  }

 private:
  bool retry_ = false;
};

// Aborting rather than returning is what turns a broken invariant into a crash that the fuzzer
// keeps.
[[noreturn]] void Broken(const char* what, const Text& path) {
  std::fprintf(stderr, "invariant broken: %s: %s\n", what, ToUtf8(path).c_str());
  std::abort();
}

bool HasDotDot(const Text& path) {
  return path.find(u"\\..\\") != Text::npos || path.find(u"/..") != Text::npos;
}

}  // namespace

int ZipFuzzOneInput(const uint8_t* data, size_t size) {
  const Text base = u"C:\\base\\";
  const Text archive = u"C:\\in\\a.zip";
  MemoryFiles files(/*keepData=*/false);
  files.Put(archive, std::string(reinterpret_cast<const char*>(data), size));
  AlternatingPrompt prompt;
  // Small buffers, so that short inputs still cross buffer boundaries.
  ZipForge zip(files, prompt, DecodeCp437, 512);
  zip.BaseDir = base;
  zip.FileName = archive;
  try {
    zip.OpenArchive();
  } catch (const EZipError&) {
    return 0;
  }
  const size_t members = zip.MemberNames().size();
  if (members == 0 && zip.Scanned()) Broken("scanned archive without members", archive);
  zip.ExtractFiles(u"*", 10431, u"");
  for (const Text& path : zip.ExtractedFiles()) {
    if (path.compare(0, base.size(), base) != 0 || HasDotDot(path)) Broken("extracted outside", path);
    if (!files.Find(path)) Broken("extracted file missing", path);
  }
  // Sweeps every stored file, not only the reported ones, so a write that ExtractedFiles does not
  // list is checked too; only the archive itself is exempt.
  for (const auto& [key, file] : files.Files()) {
    if (file.path == archive) continue;
    if (file.path.compare(0, base.size(), base) != 0 || HasDotDot(file.path))
      Broken("written outside", file.path);
  }
  if (!files.TempFiles().empty()) Broken("temporary file left", files.TempFiles().front());
  zip.CloseArchive();
  return 0;
}
