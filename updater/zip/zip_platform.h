// ZipForge1 as the programs use it: the archiver over the platform's files,
// its Abort/Retry/Ignore box and its OEM code page.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "zipforge.h"

std::unique_ptr<ZipFiles> NewPlatformFiles();
// Windows: the error box owned by the active window, captioned with the
// application title. Host: the text on standard error, answered with Abort.
std::unique_ptr<FailurePrompt> NewPlatformPrompt();
// Windows: the system's OEM code page. Host: code page 437.
Text DecodeOemName(std::string_view bytes);

// Windows: how long a move of a finished member that another process holds
// up (a sharing violation or access denied) is tried again before the target
// counts as in use. A virus scanner or indexer often opens a freshly written
// executable for a moment.
inline constexpr uint32_t kHeldMoveRetryMs = 2000;

namespace zipforge_detail {
struct PlatformParts {
  std::unique_ptr<ZipFiles> files;
  std::unique_ptr<FailurePrompt> prompt;
};
}  // namespace zipforge_detail

class PlatformZipForge : private zipforge_detail::PlatformParts, public ZipForge {
 public:
  explicit PlatformZipForge(std::unique_ptr<FailurePrompt> customPrompt = nullptr)
      : PlatformParts{NewPlatformFiles(), customPrompt ? std::move(customPrompt) : NewPlatformPrompt()},
        ZipForge(*files, *prompt, DecodeOemName) {}
};
