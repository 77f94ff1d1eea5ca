/*
 * Reads field values as 32-bit integers and turns driver diagnostic records into one message.
 * VariantToInt32 dispatches on the value's type. It sends texts to StrToInt32 and passes rounded
 * floats back through its own integer case. JoinDiagnostics ranks, masks, trims and deduplicates
 * records before joining them, and AppendBraced quotes connection-string values.
 */
#include "field_convert.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "errors.h"

namespace {

[[noreturn]] void NotAnInteger(TextView text) {
  throw EVariantTypeCastError(u"'" + Text(text) + u"' is not a valid integer value");
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t StrToInt32(TextView text) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

  bool hex = false;
  if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }

  // The magnitude is bounded at every digit, so no digit string can overflow.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    // Any non-digit, including a trailing blank or a decimal point, fails at once. Leading zeros
    // leave the magnitude at 0, so long runs of zeros stay under the limit.
    int d = hex ? HexDigit(text[i]) : (text[i] >= u'0' && text[i] <= u'9' ? text[i] - u'0' : -1);
    if (d < 0) NotAnInteger(text);
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (magnitude > limit) NotAnInteger(text);
  }
  if (digits == 0) NotAnInteger(text);

  // Negation works on the unsigned pattern. "-2147483648" has magnitude 0x80000000, which negates
  // to itself and reads as INT32_MIN, while "$FFFFFFFF" reads as -1.
  uint32_t bits = static_cast<uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

int32_t VariantToInt32(const Variant& value, TextView fieldName) {
  switch (value.type()) {
    case Variant::Type::Null: return 0;
    case Variant::Type::Integer:
      // Only the low 32 bits are kept: 4294967295 becomes -1 and 2^31 becomes INT32_MIN.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.AsInt64())));
    case Variant::Type::Float: {
      // NaN fails both comparisons in the range test below, so it raises just like an out-of-range
      // value.
      double rounded = std::nearbyint(value.AsDouble());  // the default mode: half to even
      // 2^63 itself is out of range; -2^63 is in.
      if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0))
        throw EDatabaseError(u"Invalid floating point operation");
      return VariantToInt32(Variant::FromInt(static_cast<int64_t>(rounded)), fieldName);
    }
    case Variant::Type::Text: return StrToInt32(value.AsText());
    case Variant::Type::Bytes: break;
  }
  throw EDatabaseError(u"Cannot access field '" + Text(fieldName) + u"' as type Integer");
}

namespace {

Text MaskSecret(Text message, TextView secret) {
  if (secret.empty()) return message;
  // Searching resumes just past the four-character mask, so the mask itself is never searched
  // again. Adjacent copies, as in "Pw9Pw9", are each masked.
  for (size_t at = message.find(secret); at != Text::npos; at = message.find(secret, at + 4))
    message.replace(at, secret.size(), u"****");
  return message;
}

// Lower is shown first: the server's messages, then the driver's own, then
// the catch-all records that only say that something failed.
int Rank(const DiagRecord& r) {
  if (r.native != 0) return 0;
  if (r.state == u"HY000" || r.message.find(u"General error") != Text::npos) return 2;
  return 1;
}

}  // namespace

Text JoinDiagnostics(std::vector<DiagRecord> records, TextView secret, TextView fallback) {
  std::stable_sort(records.begin(), records.end(),
                   [](const DiagRecord& a, const DiagRecord& b) { return Rank(a) < Rank(b); });
  std::vector<Text> seen;
  Text joined;
  for (auto& r : records) {
    Text message = MaskSecret(r.message, secret);
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
    if (message.empty() || std::find(seen.begin(), seen.end(), message) != seen.end()) continue;
    if (!joined.empty()) joined += u"\r\n";
    joined += message;
    seen.push_back(std::move(message));
  }
  return joined.empty() ? Text(fallback) : joined;
}

void AppendBraced(Text& out, TextView value) {
  out += u'{';
  for (char16_t c : value) {
    out += c;
    // Each "}" is doubled so the value cannot close the brace early: "x}" becomes "{x}}}".
    if (c == u'}') out += u'}';
  }
  out += u'}';
}
