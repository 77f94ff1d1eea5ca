/*
 * Tests ReadZipDirectory, MemberDataOffset, StreamMember and EntryAttributes against archives that
 * ZipFixture and the hostile builders produce byte by byte and that are held in MemoryFiles. Read
 * opens such bytes and reads their directory. Message wraps Read so that a case can search the
 * text of the EZipError for a phrase. CountingArchive sits between the reader and the archive and
 * sums the bytes that reads return, which lets a case put a bound on how much work a scan does.
 * The cases cover the central directory, the fallback scan after damage, refused data, ZIP64
 * refusal, data put before the archive, data descriptors and attribute mapping.
 */
#include <cstring>

#include "doctest.h"
#include "errors.h"
#include "zip_archive.h"
#include "zip_fixture.h"
#include "zip_format.h"
#include "zip_memfs.h"

namespace {

// Each call builds a fresh MemoryFiles, so no files are shared between cases; the name "a.zip" is
// only used for messages.
ZipDirectory Read(const std::string& bytes) {
  MemoryFiles files;
  files.Put(u"a.zip", bytes);
  auto archive = files.OpenArchive(u"a.zip");
  return ReadZipDirectory(*archive, u"a.zip");
}

std::vector<std::string> Names(const ZipDirectory& d) {
  std::vector<std::string> names;
  for (const auto& e : d.entries) names.push_back(e.rawName);
  return names;
}

// The first member is deflated (the default method 8) and the second is stored (method 0); the
// scan cases expect exactly these two names in this order.
ZipFixture TwoMembers() {
  ZipFixture z;
  z.Add("Torvane.exe", std::string(3000, 'x')).Add("bin/Torvane.exe", "second", 0);
  return z;
}

// Counts the bytes that the reader takes from the archive.
class CountingArchive : public ArchiveFile {
 public:
  explicit CountingArchive(std::unique_ptr<ArchiveFile> inner) : inner_(std::move(inner)) {}
  uint64_t Size() const override { return inner_->Size(); }
  // It adds got, not n, so a short read at the end of the file counts only the bytes that were
  // really returned.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    size_t got = inner_->ReadAt(offset, buffer, n);
    read += got;
    return got;
  }
  uint64_t read = 0;

 private:
  std::unique_ptr<ArchiveFile> inner_;
};

// It returns a fixed text instead of an empty string, so a search for the expected phrase fails
// when the reader accepts the data.
std::string Message(const std::string& bytes) {
  try {
    Read(bytes);
  } catch (const EZipError& e) {
    return ToUtf8(e.Message());
  }
  return "(nothing raised)";
}

}  // namespace

TEST_CASE("the central directory gives the members in archive order") {
  ZipDirectory d = Read(TwoMembers().Build());
  CHECK_FALSE(d.scanned);
  CHECK(Names(d) == std::vector<std::string>{"Torvane.exe", "bin/Torvane.exe"});
  CHECK(d.entries[0].uncompressedSize == 3000);
  CHECK(d.entries[1].method == 0);
}

TEST_CASE("archives that are damaged or lack the central directory are read by scanning") {
  std::string whole = TwoMembers().Build();
  // rfind finds the last central header; changing its third byte breaks that header's signature,
  // so the central directory no longer parses.
  const size_t cd = whole.rfind("PK\x01\x02", std::string::npos);  // the last central header
  std::string damagedCentral = whole;
  damagedCentral[cd + 2] = 'X';
  std::string damagedEnd = whole;
  // With no comment, the end record is the last 22 bytes; its central directory offset is at byte
  // 16, and XOR with 0x40 on that low byte moves the offset by 64.
  damagedEnd[damagedEnd.size() - 22 + 16] ^= 0x40;  // central directory offset
  ZipFixture noCentral = TwoMembers();
  noCentral.centralDirectory = false;
  // Cutting 10 bytes leaves only 12 of the end record's 22 bytes, so the record no longer fits.
  std::string cut = whole.substr(0, whole.size() - 10);  // end record torn off

  for (const std::string& bytes : {damagedCentral, damagedEnd, noCentral.Build(), cut}) {
    ZipDirectory d = Read(bytes);
    CHECK(d.scanned);
    CHECK(Names(d) == std::vector<std::string>{"Torvane.exe", "bin/Torvane.exe"});
  }
}

TEST_CASE("data with no local file header at all are refused") {
  // The four inputs are an empty string, short text, 5000 random bytes, and an end record
  // signature with nothing after it.
  for (const std::string& bytes : {std::string(), std::string("hello"), RandomBytes(5000, 7),
                                   std::string("PK\x05\x06")}) {
    CAPTURE(bytes.size());
    CHECK(Message(bytes).find("no ZIP local file header") != std::string::npos);
  }
}

TEST_CASE("a well-formed archive without members opens empty") {
  // An empty fixture builds only a 22-byte end record with zero counts; it must read as an empty
  // directory, not as a scan.
  ZipDirectory d = Read(ZipFixture{}.Build());
  CHECK_FALSE(d.scanned);
  CHECK(d.entries.empty());
}

TEST_CASE("an archive that needs ZIP64 is refused, not misread") {
  ZipFixture markers = TwoMembers();
  markers.zip64Markers = true;
  ZipFixture locator = TwoMembers();
  locator.zip64Locator = true;
  ZipFixture scannedMarkers;
  scannedMarkers.centralDirectory = false;
  scannedMarkers.Add("big.bin", "x", 0);
  scannedMarkers.members[0].compressedSize = zipfmt::kZip64Marker32;
  std::string endMarkers = TwoMembers().Build();
  // Byte 8 of the end record starts the two 16-bit entry counts; filling four bytes with 0xFF sets
  // both counts to 0xFFFF.
  std::memset(&endMarkers[endMarkers.size() - 22 + 8], 0xFF, 4);  // entry counts 0xFFFF

  for (const std::string& bytes : {markers.Build(), locator.Build(), scannedMarkers.Build(), endMarkers})
    CHECK(Message(bytes).find("ZIP64") != std::string::npos);
}

// The fixture writes offsets counted from the first local header, so with a 1002-byte prefix every
// stored offset is 1002 short of the real position in the file.
TEST_CASE("data put before the archive shift its offsets, and the reader allows for it") {
  ZipFixture z = TwoMembers();
  z.prefix = "MZ" + std::string(1000, '\0');
  MemoryFiles files;
  files.Put(u"a.zip", z.Build());
  auto archive = files.OpenArchive(u"a.zip");
  ZipDirectory d = ReadZipDirectory(*archive, u"a.zip");
  REQUIRE_FALSE(d.scanned);
  REQUIRE(d.entries.size() == 2);
  std::string out;
  StreamBuffers buffers(64);
  StreamMember(*archive, d.entries[1], MemberDataOffset(*archive, d.entries[1], u"x"), u"x", buffers,
               [&](const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
  CHECK(out == "second");
}

// The descriptor flag leaves the local header's CRC and sizes at zero, so the scan has to take
// them from the descriptor after the deflated data.
TEST_CASE("scanning finds the sizes of a deflated member in its data descriptor") {
  ZipFixture z;
  z.centralDirectory = false;
  z.Add("a.txt", std::string(10000, 'a'));
  z.members[0].dataDescriptor = true;
  z.Add("b.txt", "bee", 0);
  ZipDirectory d = Read(z.Build());
  REQUIRE(d.entries.size() == 2);
  CHECK_FALSE(d.entries[0].sizeUnknown);
  CHECK(d.entries[0].uncompressedSize == 10000);
  CHECK(d.entries[0].crc32 == Crc32(std::string(10000, 'a')));
  CHECK(d.entries[1].rawName == "b.txt");
}

// The stored member's data are a whole archive with its own local header; only the outer names may
// come out.
TEST_CASE("scanning does not take a header inside a stored member's data for a member") {
  ZipFixture inner;
  inner.Add("inner.txt", "inside", 0);
  ZipFixture z;
  z.centralDirectory = false;
  z.Add("nested.zip", inner.Build(), 0).Add("after.txt", "after", 0);
  ZipDirectory d = Read(z.Build());
  CHECK(Names(d) == std::vector<std::string>{"nested.zip", "after.txt"});
}

TEST_CASE("scanning goes on after a member whose descriptor or data are damaged") {
  auto build = [](auto damage) {
    ZipFixture z;
    z.centralDirectory = false;
    z.Add("a.txt", std::string(3000, 'a'));
    z.members[0].dataDescriptor = true;
    z.Add("b.txt", "bee", 0);
    std::string bytes = z.Build();
    damage(bytes);
    return bytes;
  };
  // a.txt's local header is 30 bytes and its name 5, so its deflate data start at byte 35.
  const size_t data = 30 + 5;  // a.txt's data start after its header and name
  const std::string damaged[] = {
      build([](std::string& b) { b[b.find("PK\x07\x08") + 8] ^= 1; }),  // compressed size
      build([](std::string& b) { b.erase(b.find("PK\x07\x08"), 16); }),  // no descriptor
      build([&](std::string& b) { b[data] |= 0x06; }),                    // a reserved block type
  };
  // In each case a.txt is marked sizeUnknown, yet b.txt after it is still found, with known sizes.
  for (const std::string& bytes : damaged) {
    ZipDirectory d = Read(bytes);
    REQUIRE(Names(d) == std::vector<std::string>{"a.txt", "b.txt"});
    CHECK(d.entries[0].sizeUnknown);
    CHECK_FALSE(d.entries[1].sizeUnknown);
  }
}

// 140000 bytes hold 4666 headers, each claiming a name of 65,535 bytes.
TEST_CASE("scanned local headers never overlap, whatever lengths their names claim") {
  const std::string bytes = OverlappingNames(140000);
  ZipDirectory d = Read(bytes);
  REQUIRE_FALSE(d.entries.empty());
  uint64_t names = 0, end = 0;
  size_t overlapping = 0;  // headers that start inside the one before
  for (const ZipEntry& e : d.entries) {
    // A header that starts before the previous header and its kept name end counts as overlapping.
    overlapping += e.localHeaderOffset < end;
    end = e.localHeaderOffset + zipfmt::kLocalHeaderSize + e.rawName.size();
    names += e.rawName.size();
  }
  CHECK(overlapping == 0);
  // The name bytes taken can never add up to more than the archive, so no name is taken twice.
  CHECK(names <= bytes.size());
}

TEST_CASE("scanning reads an archive of chained deflate probes a few times, not once per header") {
  ZipFixture after;
  after.centralDirectory = false;
  after.Add("after.txt", "after", 0);
  // Zeros that deflate some hundredfold, their last block cut off.
  std::string zeros = Deflate(std::string(16 << 20, '\0'));
  zeros.resize(zeros.size() - 4);
  // The first archive chains 2000 headers before a stored member; the second puts the cut-off
  // stream of zeros after 40 headers.
  const std::string archives[] = {ChainedProbes(2000, after.Build()), ChainedProbes(40, zeros)};
  for (const std::string& bytes : archives) {
    CAPTURE(bytes.size());
    MemoryFiles files;
    files.Put(u"a.zip", bytes);
    CountingArchive archive(files.OpenArchive(u"a.zip"));
    ZipDirectory d = ReadZipDirectory(archive, u"a.zip");
    CHECK(d.scanned);
    // The end record's search, the signature search, the headers with their
    // names and the probes take the archive once each.
    CHECK(archive.read <= 4 * bytes.size() + (64 << 10));
  }
  // The first archive is read again to check that the stored member after the chain is found with
  // known sizes.
  ZipDirectory d = Read(archives[0]);
  CHECK(d.entries.back().rawName == "after.txt");
  CHECK_FALSE(d.entries.back().sizeUnknown);
}

TEST_CASE("a scan that finds more members than an archive without ZIP64 can hold refuses it") {
  auto headers = [](size_t count) {
    ZipFixture z;
    z.centralDirectory = false;
    for (size_t i = 0; i < count; ++i) z.Add("a", "", 0);
    return z.Build();
  };
  // 65,535 is the most that the 16-bit counts of an end record can hold; one member more must be
  // refused with a ZIP64 message.
  CHECK(Read(headers(65535)).entries.size() == 65535);
  CHECK(Message(headers(65536)).find("ZIP64") != std::string::npos);
}

TEST_CASE("attributes come from the low byte on DOS and Windows, from the mode on Unix") {
  struct Case {
    uint16_t madeBy;
    uint32_t external;
    const char* name;
    uint32_t attributes;
  } cases[] = {
      {0x0014, 0x21, "a.exe", 0x21},                   // MS-DOS: read-only + archive
      {0x0A14, 0x02, "a.exe", 0x02},                   // NTFS: hidden
      {0x0014, 0x00, "a.exe", fileattr::kNormal},      // none: normal
      {0x0314, 0100444u << 16, "a.exe", 0x01},         // Unix r--r--r--: read-only
      {0x0314, 0100644u << 16, "a.exe", fileattr::kNormal},
      {0x0314, 0040755u << 16, "bin/", fileattr::kDirectory},
      {0x0014, 0x00, "bin/", fileattr::kDirectory},    // folder by its name
      {0x0714, 0xFF, "a.exe", fileattr::kNormal},      // Macintosh: low byte means nothing
  };
  // CAPTURE shows the host and external value of a case whose check fails.
  for (const Case& c : cases) {
    CAPTURE(c.madeBy);
    CAPTURE(c.external);
    ZipEntry e;
    e.versionMadeBy = c.madeBy;
    e.externalAttributes = c.external;
    e.rawName = c.name;
    CHECK(EntryAttributes(e) == c.attributes);
  }
}
