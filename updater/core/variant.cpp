/*
 * Names a Variant's type for error messages and implements VarNotEqual. Nulls are settled first,
 * and two texts or two byte strings compare directly. Any other pair goes through AsNumber, which
 * passes numbers through and parses a text with TextToNumber. A value that cannot become a number
 * raises EVariantTypeCastError through CannotConvert.
 */
#include "variant.h"

#include <cmath>
#include <cstdlib>

#include "errors.h"

const char16_t* Variant::TypeName() const {
  switch (type()) {
    case Type::Null: return u"Null";
    case Type::Integer: return u"Int64";
    case Type::Float: return u"Double";
    case Type::Text: return u"UnicodeString";
    case Type::Bytes: return u"Array Byte";
  }
  return u"Unknown";
}

namespace {

[[noreturn]] void CannotConvert(const Variant& from, const char16_t* to) {
  throw EVariantTypeCastError(u"Could not convert variant of type (" + Text(from.TypeName()) +
                              u") into type (" + to + u")");
}

// A text as a number: blanks around it allowed, an optional sign, digits with
// at most one decimal separator (either "." or ","), an optional exponent.
// Integers that fit stay integers; everything else becomes a double.
Variant TextToNumber(const Variant& v) {
  std::string s;
  // Any non-ASCII code unit rejects the text. A comma is turned into a dot so that strtod later
  // reads either separator, e.g. "1,0" becomes "1.0".
  for (char16_t c : v.AsText()) {
    if (c > 0x7F) CannotConvert(v, u"Double");
    s += static_cast<char>(c == u',' ? u'.' : c);
  }
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // An empty or all-blank text has no non-blank character and is refused.
  if (b == std::string::npos) CannotConvert(v, u"Double");
  s = s.substr(b, e - b + 1);

  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t digits = 0, dots = 0;
  bool exponent = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') { ++digits; continue; }
    // A dot is accepted only once and only before an exponent; a second dot falls through to the
    // error, so "1.2.3" fails.
    if (c == '.' && !exponent && ++dots == 1) continue;
    if ((c == 'e' || c == 'E') && digits > 0 && !exponent) {
      exponent = true;
      // The exponent's sign is skipped, and at least one character must follow it, so "1e" and
      // "1e+" are refused.
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
      if (i + 1 >= s.size()) CannotConvert(v, u"Double");
      continue;
    }
    CannotConvert(v, u"Double");
  }
  if (digits == 0) CannotConvert(v, u"Double");
  // Eighteen digits always fit in int64_t, so strtoll cannot overflow here; longer integers, or
  // ones with a dot or an exponent, become doubles.
  if (dots == 0 && !exponent && digits <= 18) return Variant::FromInt(std::strtoll(s.c_str(), nullptr, 10));
  return Variant::FromFloat(std::strtod(s.c_str(), nullptr));
}

Variant AsNumber(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::Integer:
    case Variant::Type::Float: return v;
    case Variant::Type::Text: return TextToNumber(v);
    default: CannotConvert(v, u"Double");
  }
}

}  // namespace

bool VarNotEqual(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() != b.IsNull();
  if (a.type() == Variant::Type::Text && b.type() == Variant::Type::Text) return a.AsText() != b.AsText();
  if (a.type() == Variant::Type::Bytes && b.type() == Variant::Type::Bytes) return a.AsBytes() != b.AsBytes();
  // The left operand is converted first, so a non-numeric text on the left raises before the right
  // operand is looked at.
  Variant x = AsNumber(a), y = AsNumber(b);
  if (x.type() == Variant::Type::Integer && y.type() == Variant::Type::Integer) return x.AsInt64() != y.AsInt64();
  // Mixed pairs compare as doubles, so 1 and 1.0 are equal.
  double dx = x.type() == Variant::Type::Integer ? static_cast<double>(x.AsInt64()) : x.AsDouble();
  double dy = y.type() == Variant::Type::Integer ? static_cast<double>(y.AsInt64()) : y.AsDouble();
  return dx != dy;
}
