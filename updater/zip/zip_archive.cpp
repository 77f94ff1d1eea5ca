#include "zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "errors.h"
#include "zip_format.h"
#include "zip_names.h"

using namespace zipfmt;

namespace {

// Little-endian fields of a record held in memory. The "ok" flag is sticky:
// once a read falls outside the record, every further read gives 0 and the
// caller checks ok() once.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint16_t U16(size_t off) {
    if (!Fits(off, 2)) return 0;
    return static_cast<uint16_t>(data_[off] | data_[off + 1] << 8);
  }
  uint32_t U32(size_t off) {
    if (!Fits(off, 4)) return 0;
    return static_cast<uint32_t>(data_[off]) | static_cast<uint32_t>(data_[off + 1]) << 8 |
           static_cast<uint32_t>(data_[off + 2]) << 16 | static_cast<uint32_t>(data_[off + 3]) << 24;
  }
  bool ok() const { return ok_; }

 private:
  bool Fits(size_t off, size_t n) {
    if (!ok_ || off > size_ || n > size_ - off) ok_ = false;
    return ok_;
  }
  const uint8_t* data_;
  size_t size_;
  bool ok_ = true;
};

Text Number(uint64_t n) { return FromUtf8(std::to_string(n)); }
Text Quoted(const Text& s) { return u"\"" + s + u"\""; }

// True when [offset, offset + n) lies inside the archive, without overflow.
bool InArchive(const ArchiveFile& a, uint64_t offset, uint64_t n) {
  uint64_t size = a.Size();
  return offset <= size && n <= size - offset;
}

// Reads exactly n bytes at offset, or answers false.
bool ReadExact(ArchiveFile& a, uint64_t offset, void* buffer, size_t n) {
  return InArchive(a, offset, n) && a.ReadAt(offset, buffer, n) == n;
}

[[noreturn]] void RefuseZip64(const Text& archiveName) {
  throw EZipError(u"Cannot open archive " + Quoted(archiveName) +
                  u": it is a ZIP64 archive, and ZIP64 is off");
}

// --- central directory -------------------------------------------------------

struct EndRecord {
  uint64_t position = 0;
  uint32_t entries = 0;
  uint32_t cdSize = 0;
  uint32_t cdOffset = 0;
};

// The end-of-central-directory record that, with its comment, ends the file.
std::optional<EndRecord> FindEndRecord(ArchiveFile& a, const Text& archiveName) {
  uint64_t size = a.Size();
  if (size < kEndOfCentralDirSize) return std::nullopt;
  uint64_t tailLength = std::min<uint64_t>(size, kEndOfCentralDirSize + kMaxCommentLength);
  std::vector<uint8_t> tail(static_cast<size_t>(tailLength));
  uint64_t tailStart = size - tailLength;
  if (!ReadExact(a, tailStart, tail.data(), tail.size())) return std::nullopt;
  ByteReader r(tail.data(), tail.size());
  for (size_t pos = tail.size() - kEndOfCentralDirSize + 1; pos-- > 0;) {
    if (r.U32(pos) != kEndOfCentralDirSignature) continue;
    uint16_t commentLength = r.U16(pos + kEndOfCentralDirCommentLengthOffset);
    // The record ends the file: a record further in (an archive stored
    // inside a member, say) is not this archive's.
    if (commentLength != tail.size() - pos - kEndOfCentralDirSize) continue;
    EndRecord e;
    e.position = tailStart + pos;
    if (pos >= kZip64LocatorSize && r.U32(pos - kZip64LocatorSize) == kZip64LocatorSignature)
      RefuseZip64(archiveName);
    uint16_t thisDisk = r.U16(pos + kEndOfCentralDirThisDiskOffset);
    uint16_t startDisk = r.U16(pos + kEndOfCentralDirStartDiskOffset);
    uint16_t onDisk = r.U16(pos + kEndOfCentralDirEntriesOnDiskOffset);
    uint16_t total = r.U16(pos + kEndOfCentralDirTotalEntriesOffset);
    e.cdSize = r.U32(pos + kEndOfCentralDirSizeOffset);
    e.cdOffset = r.U32(pos + kEndOfCentralDirStartOffset);
    if (total == kZip64Marker16 || onDisk == kZip64Marker16 || e.cdSize == kZip64Marker32 ||
        e.cdOffset == kZip64Marker32)
      RefuseZip64(archiveName);
    // Spanned archives are not read; their one volume is scanned instead.
    if (thisDisk != 0 || startDisk != 0 || onDisk != total) return std::nullopt;
    e.entries = total;
    return r.ok() ? std::optional<EndRecord>(e) : std::nullopt;
  }
  return std::nullopt;
}

// Parses the central directory at cdStart; nothing when any entry is unreadable.
std::optional<std::vector<ZipEntry>> ParseCentralDirectory(ArchiveFile& a, const EndRecord& end,
                                                           uint64_t cdStart, uint64_t bias,
                                                           const Text& archiveName) {
  if (!InArchive(a, cdStart, end.cdSize) || cdStart + end.cdSize > end.position) return std::nullopt;
  const uint64_t cdEnd = cdStart + end.cdSize;
  std::vector<ZipEntry> entries;
  uint64_t pos = cdStart;
  std::array<uint8_t, kCentralHeaderSize> header;
  for (uint32_t i = 0; i < end.entries; ++i) {
    if (cdEnd - pos < kCentralHeaderSize || !ReadExact(a, pos, header.data(), header.size()))
      return std::nullopt;
    ByteReader r(header.data(), header.size());
    if (r.U32(0) != kCentralHeaderSignature) return std::nullopt;
    ZipEntry e;
    e.versionMadeBy = r.U16(kCentralHeaderVersionMadeByOffset);
    e.flags = r.U16(kCentralHeaderFlagsOffset);
    e.method = r.U16(kCentralHeaderMethodOffset);
    e.dosDateTime = r.U32(kCentralHeaderTimeOffset);
    e.crc32 = r.U32(kCentralHeaderCrcOffset);
    uint32_t compressed = r.U32(kCentralHeaderCompressedSizeOffset);
    uint32_t uncompressed = r.U32(kCentralHeaderUncompressedSizeOffset);
    uint16_t nameLength = r.U16(kCentralHeaderNameLengthOffset);
    uint16_t extraLength = r.U16(kCentralHeaderExtraLengthOffset);
    uint16_t commentLength = r.U16(kCentralHeaderCommentLengthOffset);
    uint16_t diskStart = r.U16(kCentralHeaderDiskStartOffset);
    e.externalAttributes = r.U32(kCentralHeaderExternalAttrOffset);
    uint32_t localOffset = r.U32(kCentralHeaderLocalOffsetOffset);
    if (!r.ok()) return std::nullopt;
    if (compressed == kZip64Marker32 || uncompressed == kZip64Marker32 ||
        localOffset == kZip64Marker32 || diskStart == kZip64Marker16)
      RefuseZip64(archiveName);
    uint64_t recordLength = uint64_t{kCentralHeaderSize} + nameLength + extraLength + commentLength;
    if (recordLength > cdEnd - pos) return std::nullopt;
    e.rawName.resize(nameLength);
    if (!ReadExact(a, pos + kCentralHeaderSize, e.rawName.data(), nameLength)) return std::nullopt;
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    e.localHeaderOffset = uint64_t{localOffset} + bias;
    e.fromCentralDirectory = true;
    entries.push_back(std::move(e));
    pos += recordLength;
  }
  // A directory whose offsets do not lead to a local header is no guide: the
  // end record or the shift guessed below was wrong, and scanning does better.
  if (!entries.empty()) {
    std::array<uint8_t, 4> signature;
    if (!ReadExact(a, entries.front().localHeaderOffset, signature.data(), signature.size()) ||
        ByteReader(signature.data(), signature.size()).U32(0) != kLocalHeaderSignature)
      return std::nullopt;
  }
  return entries;
}

std::optional<std::vector<ZipEntry>> ReadCentralDirectory(ArchiveFile& a, const Text& archiveName) {
  std::optional<EndRecord> end = FindEndRecord(a, archiveName);
  if (!end) return std::nullopt;
  if (auto entries = ParseCentralDirectory(a, *end, end->cdOffset, 0, archiveName)) return entries;
  // Data put before the archive (a self-extractor stub, say) shift every
  // offset: the directory then ends right at the end record, as Info-ZIP assumes.
  if (end->position >= end->cdSize) {
    uint64_t cdStart = end->position - end->cdSize;
    if (cdStart > end->cdOffset)
      return ParseCentralDirectory(a, *end, cdStart, cdStart - end->cdOffset, archiveName);
  }
  return std::nullopt;
}

// --- inflating ---------------------------------------------------------------

// How inflating stopped.
enum class InflateEnd { kStreamEnd, kDataError, kTruncated, kTooLong };

struct StreamOutcome {
  uint64_t consumed = 0;  // input bytes that were inflated
  uint64_t produced = 0;
  uint32_t crc = 0;       // of what was produced, when it went to a sink
  InflateEnd end = InflateEnd::kStreamEnd;
};

// Inflates raw deflate data at offset, reading at most inLimit bytes and
// producing at most outLimit + 1 bytes before it stops with kTooLong.
StreamOutcome Inflate(ArchiveFile& a, uint64_t offset, uint64_t inLimit, uint64_t outLimit,
                      const Text& memberName, StreamBuffers& buf, const ChunkSink* sink) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw EZipError(u"Out of memory while inflating " + Quoted(memberName));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  StreamOutcome out;
  out.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  uint64_t fed = 0;
  for (;;) {
    if (z.avail_in == 0 && fed < inLimit) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.in.size(), inLimit - fed));
      size_t got = a.ReadAt(offset + fed, buf.in.data(), want);
      if (got == 0) inLimit = fed;  // the file ended sooner than it said
      fed += got;
      z.next_in = buf.in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    // Room for one byte more than the stored size, so that a member longer
    // than it says is caught after at most one extra byte.
    z.next_out = buf.out.data();
    z.avail_out = static_cast<uInt>(std::min<uint64_t>(buf.out.size(), outLimit - out.produced + 1));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = static_cast<size_t>(z.next_out - buf.out.data());
    out.produced += produced;
    if (out.produced > outLimit) {
      out.end = InflateEnd::kTooLong;
      break;
    }
    if (produced && sink) {
      out.crc = static_cast<uint32_t>(crc32(out.crc, buf.out.data(), static_cast<uInt>(produced)));
      (*sink)(buf.out.data(), produced);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR: no progress for want of input (there is always room for output).
    const bool starved = rc == Z_BUF_ERROR && z.avail_in == 0;
    if (starved && fed < inLimit) continue;
    out.end = starved ? InflateEnd::kTruncated : InflateEnd::kDataError;
    break;
  }
  out.consumed = fed - z.avail_in;
  return out;
}

StreamOutcome Copy(ArchiveFile& a, uint64_t offset, uint64_t length, const Text& memberName,
                   StreamBuffers& buf, const ChunkSink& sink) {
  StreamOutcome out;
  out.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  while (out.consumed < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.out.size(), length - out.consumed));
    size_t got = a.ReadAt(offset + out.consumed, buf.out.data(), want);
    if (got == 0) throw EZipError(u"Unexpected end of data in " + Quoted(memberName));
    out.crc = static_cast<uint32_t>(crc32(out.crc, buf.out.data(), static_cast<uInt>(got)));
    sink(buf.out.data(), got);
    out.consumed += got;
  }
  out.produced = out.consumed;
  return out;
}

// --- scanning for local headers ---------------------------------------------

// Finds local file header signatures front to back. The window is read again
// only when the search leaves it, so that the whole scan reads each byte
// about once however many headers it finds.
class SignatureFinder {
 public:
  explicit SignatureFinder(ArchiveFile& a) : a_(a), window_(1 << 16) {}

  // The offset of the next signature at or after from.
  std::optional<uint64_t> Next(uint64_t from) {
    const uint64_t size = a_.Size();
    while (from < size && size - from >= 4) {
      if (from < start_ || from - start_ + 4 > length_) {
        start_ = from;
        length_ = a_.ReadAt(from, window_.data(),
                            static_cast<size_t>(std::min<uint64_t>(window_.size(), size - from)));
        if (length_ < 4) return std::nullopt;
      }
      ByteReader r(window_.data(), length_);
      for (size_t i = static_cast<size_t>(from - start_); i + 4 <= length_; ++i)
        if (window_[i] == 'P' && r.U32(i) == kLocalHeaderSignature) return start_ + i;
      from = start_ + length_ - 3;  // a signature may straddle two windows
    }
    return std::nullopt;
  }

 private:
  ArchiveFile& a_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;  // the window holds [start_, start_ + length_)
  size_t length_ = 0;
};

// Reads a data descriptor at offset into the entry; false when there is none.
bool ReadDataDescriptor(ArchiveFile& a, uint64_t offset, uint64_t consumed, ZipEntry& e) {
  std::array<uint8_t, 4 + kDataDescriptorSize> d{};
  size_t got = InArchive(a, offset, 0) ? a.ReadAt(offset, d.data(), d.size()) : 0;
  ByteReader r(d.data(), got);
  size_t at = r.U32(0) == kDataDescriptorSignature ? 4 : 0;
  uint32_t crc = r.U32(at), compressed = r.U32(at + 4), uncompressed = r.U32(at + 8);
  if (!r.ok() || compressed != consumed) return false;
  e.crc32 = crc;
  e.compressedSize = compressed;
  e.uncompressedSize = uncompressed;
  return true;
}

// The most members an archive without ZIP64 can list.
constexpr size_t kMaxEntries = kZip64Marker16;

std::vector<ZipEntry> ScanLocalHeaders(ArchiveFile& a, const Text& archiveName) {
  std::vector<ZipEntry> entries;
  SignatureFinder finder(a);
  // Inflating is the one way to find where deflated data followed by a data
  // descriptor end. Each byte is inflated by one probe at most: a member
  // whose data start inside bytes that an earlier probe took is not probed,
  // and its sizes stay unknown. Else headers chained inside stored blocks
  // make every probe run on to the end of the file, each through all the
  // data after it.
  uint64_t probedTo = 0;
  // Small reads, so that a probe reads little past the end of a small member;
  // output that is only counted goes in larger pieces.
  std::unique_ptr<StreamBuffers> probeBuffers;
  uint64_t from = 0;
  while (auto found = finder.Next(from)) {
    uint64_t pos = *found;
    from = pos + 4;
    std::array<uint8_t, kLocalHeaderSize> header;
    if (!ReadExact(a, pos, header.data(), header.size())) break;
    ByteReader r(header.data(), header.size());
    ZipEntry e;
    e.versionMadeBy = 0;
    e.flags = r.U16(kLocalHeaderFlagsOffset);
    e.method = r.U16(kLocalHeaderMethodOffset);
    e.dosDateTime = r.U32(kLocalHeaderTimeOffset);
    e.crc32 = r.U32(kLocalHeaderCrcOffset);
    uint32_t compressed = r.U32(kLocalHeaderCompressedSizeOffset);
    uint32_t uncompressed = r.U32(kLocalHeaderUncompressedSizeOffset);
    uint16_t nameLength = r.U16(kLocalHeaderNameLengthOffset);
    uint16_t extraLength = r.U16(kLocalHeaderExtraLengthOffset);
    uint64_t dataStart = pos + kLocalHeaderSize + nameLength + extraLength;
    if (!InArchive(a, pos, dataStart - pos)) continue;  // a stray signature
    if (entries.size() == kMaxEntries) RefuseZip64(archiveName);
    e.rawName.resize(nameLength);
    if (!ReadExact(a, pos + kLocalHeaderSize, e.rawName.data(), nameLength)) continue;
    e.localHeaderOffset = pos;
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    // The next header is looked for after this one's name and extra field at
    // least: accepted headers never overlap, so that their names together
    // are never longer than the archive.
    from = dataStart;
    if (e.flags & kFlagDataDescriptor) {
      // Sizes and CRC-32 follow the data; deflated data tell their own end.
      e.sizeUnknown = true;
      if (e.method == kMethodDeflated && !(e.flags & kFlagEncrypted) && dataStart >= probedTo) {
        if (!probeBuffers) probeBuffers = std::make_unique<StreamBuffers>(1 << 12, 1 << 16);
        StreamOutcome probe = Inflate(a, dataStart, a.Size() - dataStart, kZip64Marker32 - 1, Text(),
                                      *probeBuffers, nullptr);
        probedTo = dataStart + probe.consumed;
        if (probe.end == InflateEnd::kStreamEnd) {
          // Descriptor or not, the bytes of a whole deflate stream are this
          // member's: the headers inside (a stored archive, say) are not members.
          from = dataStart + probe.consumed;
          e.sizeUnknown = !ReadDataDescriptor(a, from, probe.consumed, e);
        }
      }
    } else {
      if (compressed == kZip64Marker32 || uncompressed == kZip64Marker32) RefuseZip64(archiveName);
      // Skip the member's data, so that bytes inside it are not taken for headers.
      if (InArchive(a, dataStart, compressed)) from = dataStart + compressed;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

ZipDirectory ReadZipDirectory(ArchiveFile& archive, const Text& archiveName) {
  ZipDirectory dir;
  if (auto entries = ReadCentralDirectory(archive, archiveName)) {
    dir.entries = std::move(*entries);
    return dir;
  }
  dir.scanned = true;
  dir.entries = ScanLocalHeaders(archive, archiveName);
  if (dir.entries.empty())
    throw EZipError(u"Cannot open archive " + Quoted(archiveName) +
                    u": it holds no ZIP local file header (no ZIP data)");
  return dir;
}

uint32_t EntryAttributes(const ZipEntry& e) {
  uint8_t host = static_cast<uint8_t>(e.versionMadeBy >> 8);
  uint32_t attributes = 0;
  if (host == kHostMsDos || host == kHostNtfs || host == kHostVfat) {
    attributes = e.externalAttributes & 0xFF;
  } else if (host == kHostUnix) {
    uint32_t mode = e.externalAttributes >> 16;
    if ((mode & kUnixTypeMask) == kUnixTypeDirectory) attributes |= fileattr::kDirectory;
    if (mode != 0 && !(mode & kUnixOwnerWrite)) attributes |= fileattr::kReadOnly;
    attributes |= e.externalAttributes & fileattr::kDirectory;
  }
  if (!e.rawName.empty() && (e.rawName.back() == '/' || e.rawName.back() == '\\'))
    attributes |= fileattr::kDirectory;
  return attributes ? attributes : fileattr::kNormal;
}

bool IsSymbolicLink(const ZipEntry& e) {
  return (e.versionMadeBy >> 8) == kHostUnix &&
         ((e.externalAttributes >> 16) & kUnixTypeMask) == kUnixTypeSymlink;
}

uint64_t MemberDataOffset(ArchiveFile& a, const ZipEntry& e, const Text& memberName) {
  std::array<uint8_t, kLocalHeaderSize> header;
  if (!ReadExact(a, e.localHeaderOffset, header.data(), header.size()))
    throw EZipError(u"Local file header of " + Quoted(memberName) + u" is missing");
  ByteReader r(header.data(), header.size());
  if (r.U32(0) != kLocalHeaderSignature)
    throw EZipError(u"Local file header of " + Quoted(memberName) + u" is damaged");
  uint64_t dataStart = e.localHeaderOffset + kLocalHeaderSize +
                       r.U16(kLocalHeaderNameLengthOffset) + r.U16(kLocalHeaderExtraLengthOffset);
  if (!InArchive(a, dataStart, 0))
    throw EZipError(u"Unexpected end of data in " + Quoted(memberName));
  return dataStart;
}

void StreamMember(ArchiveFile& a, const ZipEntry& e, uint64_t dataOffset, const Text& memberName,
                  StreamBuffers& buffers, const ChunkSink& sink) {
  if (e.sizeUnknown)
    throw EZipError(u"The size of " + Quoted(memberName) + u" is not recorded in the archive");
  // Data that would run past the end of the file are read as far as they
  // go: inflating tells a truncated member from one whose size field lies.
  uint64_t available = a.Size() - std::min(a.Size(), dataOffset);
  StreamOutcome out;
  if (e.method == kMethodStored) {
    if (e.compressedSize != e.uncompressedSize) throw EZipError(u"Size error in " + Quoted(memberName));
    if (e.compressedSize > available) throw EZipError(u"Unexpected end of data in " + Quoted(memberName));
    out = Copy(a, dataOffset, e.compressedSize, memberName, buffers, sink);
  } else if (e.method == kMethodDeflated) {
    out = Inflate(a, dataOffset, std::min(e.compressedSize, available), e.uncompressedSize,
                  memberName, buffers, &sink);
    if (out.end == InflateEnd::kDataError) throw EZipError(u"Data error in " + Quoted(memberName));
    if (out.end == InflateEnd::kTruncated)
      throw EZipError(u"Unexpected end of data in " + Quoted(memberName));
  } else {
    throw EZipError(u"Unsupported compression method " + Number(e.method) + u" in " + Quoted(memberName));
  }
  if (out.produced != e.uncompressedSize) throw EZipError(u"Size error in " + Quoted(memberName));
  if (out.crc != e.crc32) throw EZipError(u"CRC-32 error in " + Quoted(memberName));
}
