/*
 * Turns stored name bytes into text, folds letter case for comparisons, matches Windows file masks
 * against member names, splits stored names into writable components and names temporary files.
 * FoldCase is the single case rule behind FoldedPath, mask matching, device-name checks and the
 * temporary names, so two names that fold alike count as one in each of them.
 */
#include "zip_names.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<char16_t, 128> kCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// On a mismatch after a star, the star takes one more name character and matching resumes just
// after it. For "abc" against "*c": the star first matches nothing, "a" and then "b" fail against
// "c" and each time the star grows by one, then "c" matches and the mask is used up, so the result
// is true.
bool MatchFrom(TextView name, TextView mask) {
  // Iterative wildcard match with one backtracking point: linear in practice
  // and never recursive, whatever the mask holds.
  size_t n = 0, m = 0, starMask = TextView::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      starMask = ++m;
      starName = n;
    } else if (m < mask.size() && (mask[m] == u'?' || FoldCase(mask[m]) == FoldCase(name[n]))) {
      ++m;
      ++n;
    } else if (starMask != TextView::npos) {
      m = starMask;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// The base is the part before the first dot with trailing blanks removed, so "Aux.tar.gz" and "PRN
// " count; COM and LPT need exactly one digit 1 to 9 or superscript one to three, so "COM10" does
// not.
bool IsReservedDeviceName(TextView component) {
  // Windows maps these to devices in every folder and with any extension.
  TextView base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  Text up;
  for (char16_t c : base) up += FoldCase(c);
  if (up == u"CON" || up == u"PRN" || up == u"AUX" || up == u"NUL" || up == u"CONIN$" ||
      up == u"CONOUT$")
    return true;
  if (up.size() == 4 && (up.compare(0, 3, u"COM") == 0 || up.compare(0, 3, u"LPT") == 0)) {
    char16_t d = up[3];
    return (d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

// Separators never reach here, since SafeComponents splits on them first.
bool HasForbiddenCharacter(TextView component) {
  for (char16_t c : component) {
    if (c < 0x20) return true;
    switch (c) {
      case u'<': case u'>': case u'"': case u'|': case u'?': case u'*': case u':':
        return true;
      default: break;
    }
  }
  return false;
}

}  // namespace

Text DecodeCp437(std::string_view bytes) {
  Text out;
  out.reserve(bytes.size());
  for (char b : bytes) {
    unsigned char u = static_cast<unsigned char>(b);
    out += u < 0x80 ? static_cast<char16_t>(u) : kCp437Upper[u - 0x80];
  }
  return out;
}

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs of capital and small letters; the block shifts its pairing at
    // U+0139 and has a few letters of one case only.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178) return c == 0x131 ? u'I' : c;
    if (c == 0x17F) return u'S';
    // Below U+0139 and from U+014A to U+0177 capitals are even and small letters odd; in these two
    // ranges it is the other way round. So U+0101 folds to U+0100 and U+013A to U+0139.
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    bool small = oddPairs ? (c % 2 == 0) : (c % 2 == 1);
    return small ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

Text FoldedPath(TextView path) {
  Text folded;
  folded.reserve(path.size());
  for (char16_t c : path) folded += c == u'/' ? u'\\' : FoldCase(c);
  return folded;
}

// MatchFrom is tried first; only when it fails and the name has no dot is the mask retried without
// its ".*", so "readme" matches "readme.*".
bool MatchesMask(TextView name, TextView mask) {
  if (mask == u"*.*") return true;
  if (MatchFrom(name, mask)) return true;
  // "name.*" matches "name" too, as it does in a Windows folder search.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*" &&
      name.find(u'.') == TextView::npos)
    return MatchFrom(name, mask.substr(0, mask.size() - 2));
  return false;
}

// Trailing separators are dropped, so the folder entry "Torvane.exe/" matches "Torvane.exe"; the
// last component is tried only when the whole name fails.
bool MemberMatchesMask(TextView storedName, TextView mask) {
  Text whole(storedName), pattern(mask);
  for (auto& c : whole) if (c == u'/') c = u'\\';
  for (auto& c : pattern) if (c == u'/') c = u'\\';
  while (!whole.empty() && whole.back() == u'\\') whole.pop_back();
  if (MatchesMask(whole, pattern)) return true;
  size_t slash = whole.rfind(u'\\');
  return slash != Text::npos && MatchesMask(TextView(whole).substr(slash + 1), pattern);
}

bool IsFolderName(TextView storedName) {
  return !storedName.empty() && IsSeparator(storedName.back());
}

std::optional<std::vector<Text>> SafeComponents(TextView storedName) {
  // A leading separator is a root or UNC path; any colon is a drive letter
  // or an alternate data stream.
  if (storedName.empty() || IsSeparator(storedName.front())) return std::nullopt;
  std::vector<Text> parts;
  size_t start = 0;
  // Running up to start == size lets the piece after a final separator be seen: "bin/" gives
  // "bin", then an empty piece that is skipped. Empty and "." pieces are dropped, and a name with
  // nothing left, like "./", is refused.
  while (start <= storedName.size()) {
    size_t end = start;
    while (end < storedName.size() && !IsSeparator(storedName[end])) ++end;
    TextView part = storedName.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u".." || HasForbiddenCharacter(part) || IsReservedDeviceName(part) ||
        part.back() == u'.' || part.back() == u' ')
      return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Each folded unit goes in as two bytes, low byte first, before zlib's CRC-32 from a start of 0;
// the digits run from the highest nibble down, in upper case.
Text TempLeafFor(TextView targetLeaf) {
  std::string bytes;
  for (char16_t c : targetLeaf) {
    char16_t u = FoldCase(c);
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  static const char16_t kHex[] = u"0123456789ABCDEF";
  Text leaf = u"~zf";
  for (int shift = 28; shift >= 0; shift -= 4) leaf += kHex[(crc >> shift) & 0xF];
  return leaf + u".tmp";
}

// Folding first lets lower-case hex digits pass, as in "~zf0123abcd.TMP"; the length must be
// exactly 15.
bool IsTempLeaf(TextView leaf) {
  const Text up = FoldedPath(leaf);
  if (up.size() != 3 + 8 + 4 || up.compare(0, 3, u"~ZF") != 0 || up.compare(11, 4, u".TMP") != 0) return false;
  return std::all_of(up.begin() + 3, up.begin() + 11,
                     [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); });
}
