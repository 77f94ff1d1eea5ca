// Builds ZIP archives byte by byte for the tests, odd ones included: lying
// sizes and CRCs, missing central directories, ZIP64 markers, any name bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FixtureMember {
  std::string name;  // the stored bytes
  std::string content;
  uint16_t method = 8;  // 0 stored, 8 deflated; anything else is written stored
  uint16_t flags = 0;
  uint16_t versionMadeBy = 20;        // host 0: MS-DOS attributes
  uint32_t externalAttributes = 0x20;  // archive
  uint32_t dosDateTime = 0x5A2E6B54;   // 2025-01-14 13:26:40
  bool dataDescriptor = false;         // sizes and CRC after the data (flag bit 3)
  // Values written instead of the true ones, in both headers.
  std::optional<uint32_t> crc, compressedSize, uncompressedSize;
};

struct ZipFixture {
  std::vector<FixtureMember> members;
  bool centralDirectory = true;  // false: local headers only, no end record
  bool zip64Locator = false;     // a ZIP64 locator before the end record
  bool zip64Markers = false;     // 0xFFFFFFFF sizes in the central directory
  std::string prefix;            // bytes before the first local header
  std::string comment;

  ZipFixture& Add(std::string name, std::string content, uint16_t method = 8) {
    FixtureMember m;
    m.name = std::move(name);
    m.content = std::move(content);
    m.method = method;
    members.push_back(std::move(m));
    return *this;
  }
  std::string Build() const;
};

// Hostile archives for the scan for local headers (no central directory).
// Local headers every 30 bytes up to size, each claiming a 65,535-byte name,
// stored, with the data descriptor flag: each name holds the headers after it.
std::string OverlappingNames(size_t size);
// count deflated headers named "a" with the data descriptor flag; the data of
// each start with a stored block that holds the next header, and go on into
// tail: every header's data run through all the headers after it.
std::string ChainedProbes(size_t count, const std::string& tail);

// Raw deflate of the bytes, as a ZIP member holds them.
std::string Deflate(const std::string& bytes);
// Bytes of the given length that do not compress.
std::string RandomBytes(size_t n, uint32_t seed);
uint32_t Crc32(const std::string& bytes);
