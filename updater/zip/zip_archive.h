// Reading the structure of a ZIP archive and the data of its members. Every
// byte comes from outside (the archive is a database blob): each length is
// checked against what is really there before it is used, and no buffer is
// ever sized from a stored value.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zip_files.h"

struct ZipEntry {
  std::string rawName;       // the stored bytes of the name
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dosDateTime = 0;  // DOS date in the high 16 bits, time in the low
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t externalAttributes = 0;
  uint64_t localHeaderOffset = 0;
  bool fromCentralDirectory = false;
  // Set when a scanned member's sizes cannot be known (stored data with a
  // data descriptor, a descriptor that is missing, or data that begin inside
  // another member's): it cannot be extracted.
  bool sizeUnknown = false;
};

struct ZipDirectory {
  std::vector<ZipEntry> entries;
  bool scanned = false;  // the central directory was missing or unreadable
};

// Reads the central directory; when it is missing or unreadable, scans the
// file for local file headers. Raises EZipError when the data hold no local
// file header at all, and when the archive needs ZIP64 (refused: the
// archiver works with ZIP64 off), as one whose scan finds more than 65,535
// members does. archiveName is only for messages.
ZipDirectory ReadZipDirectory(ArchiveFile& archive, const Text& archiveName);

// Windows attributes of an entry: the low byte of the external attributes
// for archives made on DOS/Windows, a read-only bit and the folder bit from
// the mode of archives made on Unix, folder for names ending in a
// separator. Never 0: an entry without attributes is "normal".
uint32_t EntryAttributes(const ZipEntry& entry);

// Whether the external attributes say that the entry is a Unix symbolic link.
bool IsSymbolicLink(const ZipEntry& entry);

// Where the member's data begin: after its local file header, whose name and
// extra field lengths may differ from the central directory's.
// Raises EZipError when the header is missing or does not fit.
uint64_t MemberDataOffset(ArchiveFile& archive, const ZipEntry& entry, const Text& memberName);

// Streams a member's data through fixed-size buffers into sink: stored data
// are copied, deflated data inflated (raw deflate). At most
// entry.uncompressedSize + 1 bytes are ever produced, so that a lying size
// fails the test instead of filling memory or disk. Raises EZipError when
// the data are damaged or truncated, when the produced size or CRC-32
// differs from the stored one, and for unsupported methods.
using ChunkSink = std::function<void(const uint8_t* data, size_t n)>;
struct StreamBuffers {
  std::vector<uint8_t> in, out;
  explicit StreamBuffers(size_t size = 1 << 20) : in(size), out(size) {}
  StreamBuffers(size_t inSize, size_t outSize) : in(inSize), out(outSize) {}
};
void StreamMember(ArchiveFile& archive, const ZipEntry& entry, uint64_t dataOffset,
                  const Text& memberName, StreamBuffers& buffers, const ChunkSink& sink);
