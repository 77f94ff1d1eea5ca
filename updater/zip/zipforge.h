// ZipForge1: the archiver of the updaters. Opens an archive, lists its
// members and extracts those that a file mask selects, each through a
// temporary file that replaces the target only once it is whole and tested.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "road.h"
#include "zip_archive.h"
#include "zip_files.h"
#include "zip_names.h"

// The text that the failure prompt shows after the archiver's message.
inline constexpr TextView kMemberFailureSuffix = u". File processing error, possibly disk is full";

class ZipForge : public TZipForge {
 public:
  // files and prompt must outlive the archiver. Names are decoded as OEM
  // code-page text (the archiver's OEM names are on, Unicode names off),
  // whatever general-purpose bit 11 says.
  ZipForge(ZipFiles& files, FailurePrompt& prompt, NameDecoder decodeName = DecodeCp437,
           size_t bufferSize = size_t{1} << 20);
  ~ZipForge() override;

  void OpenArchive() override;
  std::vector<Text> MemberNames() override;
  void ExtractFiles(const Text& fileMask, uint32_t searchAttr, const Text& exclusionMask) override;
  void CloseArchive() override;
  const std::vector<Text>& ExtractedFiles() const override { return extracted_; }

  // Whether the open archive was read by scanning for local file headers.
  bool Scanned() const { return directory_.scanned; }

 private:
  // Writes one member; a failure comes back as its description.
  std::optional<MemberFailure> ExtractMember(const ZipEntry& entry, const Text& name);
  void WriteFile(const ZipEntry& entry, const Text& name, const Text& folder, const Text& target,
                 MemberFailure& failure);
  FailureAction Ask(const MemberFailure& failure);
  Text BaseFolder() const;
  // Whether a folder may be made at that path, whose last component is leaf.
  bool MayBeFolder(const Text& path, const Text& leaf) const;

  ZipFiles& files_;
  FailurePrompt& prompt_;
  NameDecoder decodeName_;
  std::unique_ptr<ArchiveFile> archive_;
  ZipDirectory directory_;
  std::vector<Text> names_;
  std::vector<Text> extracted_;
  std::set<Text> fileTargets_;  // folded paths of the open archive's files
  StreamBuffers buffers_;
};
