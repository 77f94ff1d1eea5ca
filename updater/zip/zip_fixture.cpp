/*
 * Builds ZIP archive bytes by hand, little-endian. Build writes each member's local header, data
 * and optional data descriptor after the prefix, collects the central headers in a second string,
 * and appends them, an optional ZIP64 locator and the end record. Offsets are counted from the end
 * of the prefix. LocalHeader makes headers without sizes that OverlappingNames and ChainedProbes
 * repeat to make hostile archives. Deflate and Crc32 use zlib, and RandomBytes uses a xorshift
 * generator.
 */
#include "zip_fixture.h"

#include <zlib.h>

#include <stdexcept>

#include "zip_format.h"

using namespace zipfmt;

namespace {

// The low byte comes first; Put32 writes the low half, then the high half, so 0x12345678 becomes
// 78 56 34 12.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A local header without sizes or CRC-32, followed by name.
std::string LocalHeader(uint16_t flags, uint16_t method, uint16_t nameLength, const std::string& name) {
  std::string out;
  Put32(out, kLocalHeaderSignature);
  Put16(out, 20);
  Put16(out, flags);
  Put16(out, method);
  Put32(out, 0);  // date and time
  Put32(out, 0);  // CRC-32
  Put32(out, 0);  // compressed size
  Put32(out, 0);  // uncompressed size
  // The claimed length is separate from the name, so a header can claim 0xFFFF bytes with an empty
  // name.
  Put16(out, nameLength);
  Put16(out, 0);
  return out + name;
}

}  // namespace

std::string OverlappingNames(size_t size) {
  // The header is 30 bytes, so the headers follow each other every 30 bytes; the loop stops before
  // a header would pass size, so 140000 gives 4666 headers, or 139980 bytes.
  const std::string header = LocalHeader(kFlagDataDescriptor, kMethodStored, 0xFFFF, "");
  std::string out;
  while (out.size() + header.size() <= size) out += header;
  return out;
}

std::string ChainedProbes(size_t count, const std::string& tail) {
  const std::string header = LocalHeader(kFlagDataDescriptor, kMethodDeflated, 1, "a");
  std::string storedBlock;  // not the last block; its length, and the length's complement
  storedBlock += '\0';
  // A block whose first byte is 0 is a stored block and not the last one; its LEN is the 31-byte
  // header, and NLEN is LEN XOR 0xFFFF.
  Put16(storedBlock, static_cast<uint32_t>(header.size()));
  Put16(storedBlock, static_cast<uint32_t>(header.size()) ^ 0xFFFF);
  storedBlock += header;
  std::string out = header;
  // The first header stands alone and each later one is wrapped in a stored block, so each
  // header's data begin with the next header; the result holds count headers.
  for (size_t i = 1; i < count; ++i) out += storedBlock;
  return out + tail;
}

std::string Deflate(const std::string& bytes) {
  z_stream z{};
  // A negative window size selects raw deflate, with no zlib header or checksum.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound makes the output large enough for the whole stream, so one Z_FINISH call must end
  // the stream, or it throws.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // OR with 1 keeps the state from being zero, where xorshift would stay zero forever.
  uint32_t x = seed | 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string ZipFixture::Build() const {
  std::string out = prefix, central;
  for (const FixtureMember& m : members) {
    // Any method other than 8 writes the content unchanged, as stored.
    const std::string data = m.method == kMethodDeflated ? Deflate(m.content) : m.content;
    const uint32_t crc = m.crc.value_or(Crc32(m.content));
    const uint32_t csize = m.compressedSize.value_or(static_cast<uint32_t>(data.size()));
    const uint32_t usize = m.uncompressedSize.value_or(static_cast<uint32_t>(m.content.size()));
    const uint16_t flags = static_cast<uint16_t>(m.flags | (m.dataDescriptor ? kFlagDataDescriptor : 0));
    // Counted from the end of the prefix, so a prefix shifts every real position away from the
    // stored offsets.
    const uint32_t offset = static_cast<uint32_t>(out.size() - prefix.size());

    Put32(out, kLocalHeaderSignature);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, m.method);
    Put32(out, m.dosDateTime);
    // With a descriptor, the local header carries zeros, and the real CRC and sizes follow the
    // data.
    Put32(out, m.dataDescriptor ? 0 : crc);
    Put32(out, m.dataDescriptor ? 0 : csize);
    Put32(out, m.dataDescriptor ? 0 : usize);
    Put16(out, static_cast<uint32_t>(m.name.size()));
    Put16(out, 0);
    out += m.name;
    out += data;
    if (m.dataDescriptor) {
      Put32(out, kDataDescriptorSignature);
      Put32(out, crc);
      Put32(out, csize);
      Put32(out, usize);
    }

    Put32(central, kCentralHeaderSignature);
    Put16(central, m.versionMadeBy);
    Put16(central, 20);
    Put16(central, flags);
    Put16(central, m.method);
    Put32(central, m.dosDateTime);
    Put32(central, crc);
    // The markers replace only the central sizes; the local headers keep the true sizes.
    Put32(central, zip64Markers ? kZip64Marker32 : csize);
    Put32(central, zip64Markers ? kZip64Marker32 : usize);
    Put16(central, static_cast<uint32_t>(m.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, m.externalAttributes);
    Put32(central, offset);
    central += m.name;
  }
  // With no central directory, no end record is written either, so the reader has to scan.
  if (!centralDirectory) return out;
  const uint32_t cdOffset = static_cast<uint32_t>(out.size() - prefix.size());
  out += central;
  if (zip64Locator) {
    // A ZIP64 locator of 20 bytes: the signature, disk 0, an 8-byte offset of 0 written as two
    // words, and 1 disk in total.
    Put32(out, kZip64LocatorSignature);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 1);
  }
  Put32(out, kEndOfCentralDirSignature);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  // With an empty comment the end record is exactly 22 bytes, which the tests' size-22 arithmetic
  // depends on.
  Put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}
