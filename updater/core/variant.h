// The value of a field as the road reads it: Null, an integer of any width, a
// float, a text or bytes, typed from the column's metadata.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "text.h"

class Variant {
 public:
  enum class Type { Null, Integer, Float, Text, Bytes };

  Variant() = default;  // Null
  static Variant FromInt(int64_t v) { Variant r; r.value_ = v; return r; }
  static Variant FromFloat(double v) { Variant r; r.value_ = v; return r; }
  static Variant FromText(Text v) { Variant r; r.value_ = std::move(v); return r; }
  static Variant FromBytes(std::string v) { Variant r; r.value_ = Bytes{std::move(v)}; return r; }

  Type type() const { return static_cast<Type>(value_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  int64_t AsInt64() const { return std::get<int64_t>(value_); }
  double AsDouble() const { return std::get<double>(value_); }
  const Text& AsText() const { return std::get<Text>(value_); }
  const std::string& AsBytes() const { return std::get<Bytes>(value_).data; }

  // The run-time library's name of the type, as conversion errors show it.
  const char16_t* TypeName() const;

 private:
  struct Bytes { std::string data; };
  std::variant<std::monostate, int64_t, double, Text, Bytes> value_;
};

// The not-equal comparison under the loose null rule: Null <> Null is false,
// Null <> anything else is true; integers compare as integers, a float by
// value (1.0 = 1), a text is converted to a number first ("1" = 1). A text
// that is no number, or bytes, raise EVariantTypeCastError:
// "Could not convert variant of type (%s) into type (%s)".
bool VarNotEqual(const Variant& a, const Variant& b);
