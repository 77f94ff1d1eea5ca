// The main form module's free routines: number text, the run-time builders of
// the connection's server address and password digits, and the packing of a
// file's last-write time into a file age. FileAgeDos and FindFileData, which
// ask Windows, live in win/unit1_helpers_win.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.h"

// Widens each byte to the UTF-16 code unit of the same value; no code page.
Text BytesToWideText(std::string_view bytes);

// Decimal text of a signed 32-bit value: digits, "-" for negatives, nothing else.
Text IntToText(int32_t value);
// The same text written to `out`, which has room for kMaxDecimal code units;
// returns how many it wrote.
inline constexpr size_t kMaxDecimal = 11;  // "-2147483648"
size_t WriteDecimal(int32_t value, char16_t* out);

// |sin(x) * scale| rounded to the nearest integer (ties to even), computed on
// the x87 unit under control word 0x1332. SineScaled uses the deployment scale.
int64_t SineScaledWith(int64_t x, float scale);
int64_t SineScaled(int64_t x);

// The digit part of the connection password: "" for 0, the fixed word for -1
// (at most kMaxDigits letters of it), else the decimal text of the low 32
// bits of SineScaled(seed). Written to `out`, which has room for kMaxDigits
// code units, rather than returned as a string, so that the digits are in no
// allocation; returns how many it wrote.
inline constexpr size_t kMaxDigits = kMaxDecimal;
size_t SeedToDigitsWith(int32_t seed, float scale, TextView fixedWord, char16_t* out);

// "a.b.c.d,port" from five integers; BuildServerAddress uses the deployment's.
Text BuildServerAddressFrom(int32_t o1, int32_t o2, int32_t o3, int32_t o4, int32_t port);
Text BuildServerAddress();

// The connection password: the deployment prefix followed by the digits of the
// deployment seed, built on each construction in one fixed buffer of its own.
// No allocation ever holds any part of it, and the buffer is wiped when the
// object goes. The second form takes the deployment values as arguments.
class Password {
 public:
  Password();
  Password(TextView prefix, int32_t seed, float scale, TextView fixedWord);
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  TextView View() const { return TextView(text_, size_); }

 private:
  static constexpr size_t kPrefixLength = 2;
  char16_t text_[kPrefixLength + kMaxDigits];
  size_t size_ = 0;
};

// Overwrites `count` code units with zeros; the compiler may not drop the
// stores, even though the memory is not read again.
void WipeText(char16_t* text, size_t count);

// A file age: the DOS date in the high 16 bits, the DOS time in the low 16,
// read as signed. Fields as a calendar gives them (year 1980..2107, second
// 0..59). Returns -1 when the date cannot be expressed, as
// FileTimeToDosDateTime fails for it.
int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second);

struct DosDateTime {
  int year, month, day, hour, minute, second;
};
DosDateTime UnpackDosDateTime(int32_t age);
