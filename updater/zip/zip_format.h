// Record layouts of the ZIP format as far as a reader needs them. Every field
// is named by its offset from the record's signature, so that no parsing code
// carries a bare number.
#pragma once
#include <cstdint>

namespace zipfmt {

// End of central directory record.
constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
constexpr uint32_t kEndOfCentralDirSize = 22;  // without the comment
constexpr uint32_t kEndOfCentralDirThisDiskOffset = 4;
constexpr uint32_t kEndOfCentralDirStartDiskOffset = 6;
constexpr uint32_t kEndOfCentralDirEntriesOnDiskOffset = 8;
constexpr uint32_t kEndOfCentralDirTotalEntriesOffset = 10;
constexpr uint32_t kEndOfCentralDirSizeOffset = 12;
constexpr uint32_t kEndOfCentralDirStartOffset = 16;
constexpr uint32_t kEndOfCentralDirCommentLengthOffset = 20;
constexpr uint32_t kMaxCommentLength = 0xFFFF;

// ZIP64 end of central directory locator: sits right before the record above.
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64LocatorSize = 20;

// Central directory file header.
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kCentralHeaderVersionMadeByOffset = 4;
constexpr uint32_t kCentralHeaderFlagsOffset = 8;
constexpr uint32_t kCentralHeaderMethodOffset = 10;
constexpr uint32_t kCentralHeaderTimeOffset = 12;  // DOS time, then DOS date
constexpr uint32_t kCentralHeaderCrcOffset = 16;
constexpr uint32_t kCentralHeaderCompressedSizeOffset = 20;
constexpr uint32_t kCentralHeaderUncompressedSizeOffset = 24;
constexpr uint32_t kCentralHeaderNameLengthOffset = 28;
constexpr uint32_t kCentralHeaderExtraLengthOffset = 30;
constexpr uint32_t kCentralHeaderCommentLengthOffset = 32;
constexpr uint32_t kCentralHeaderDiskStartOffset = 34;
constexpr uint32_t kCentralHeaderExternalAttrOffset = 38;
constexpr uint32_t kCentralHeaderLocalOffsetOffset = 42;

// Local file header.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kLocalHeaderFlagsOffset = 6;
constexpr uint32_t kLocalHeaderMethodOffset = 8;
constexpr uint32_t kLocalHeaderTimeOffset = 10;  // DOS time, then DOS date
constexpr uint32_t kLocalHeaderCrcOffset = 14;
constexpr uint32_t kLocalHeaderCompressedSizeOffset = 18;
constexpr uint32_t kLocalHeaderUncompressedSizeOffset = 22;
constexpr uint32_t kLocalHeaderNameLengthOffset = 26;
constexpr uint32_t kLocalHeaderExtraLengthOffset = 28;

// Data descriptor after a member's data (flag bit 3); its signature is optional.
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kDataDescriptorSize = 12;  // CRC-32, compressed size, uncompressed size

// General purpose flags.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;

// Compression methods that the reader inflates.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// Markers that say "the value lives in the ZIP64 extra field".
constexpr uint16_t kZip64Marker16 = 0xFFFF;
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;

// The high byte of "version made by": which system's attributes the entry carries.
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNtfs = 10;
constexpr uint8_t kHostVfat = 14;

// Unix mode bits in the high 16 bits of the external attributes.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixTypeSymlink = 0120000;
constexpr uint32_t kUnixTypeDirectory = 0040000;
constexpr uint32_t kUnixOwnerWrite = 0200;

}  // namespace zipfmt

// Windows file attribute bits, as stored in the low byte of the external
// attributes and as the search attributes of ExtractFiles name them.
namespace fileattr {
constexpr uint32_t kReadOnly = 0x0001;
constexpr uint32_t kHidden = 0x0002;
constexpr uint32_t kSystem = 0x0004;
constexpr uint32_t kVolumeLabel = 0x0008;
constexpr uint32_t kDirectory = 0x0010;
constexpr uint32_t kArchive = 0x0020;
constexpr uint32_t kNormal = 0x0080;
// What may be given to a written file: the rest describe kinds, not flags.
constexpr uint32_t kApplicable = kReadOnly | kHidden | kSystem | kArchive;
}  // namespace fileattr
