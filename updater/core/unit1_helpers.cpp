#include "unit1_helpers.h"

#include "deploy_config.h"

Text BytesToWideText(std::string_view bytes) {
  Text out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out += static_cast<char16_t>(b);
  return out;
}

size_t WriteDecimal(int32_t value, char16_t* out) {
  // The magnitude as unsigned 32-bit, so INT32_MIN gives 2147483648. Written
  // from the last digit backwards, straight into `out`.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  size_t length = value < 0 ? 1 : 0;
  for (uint32_t rest = magnitude;; rest /= 10) {
    ++length;
    if (rest < 10) break;
  }
  char16_t* p = out + length;
  do {
    *--p = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = u'-';
  return length;
}

Text IntToText(int32_t value) {
  char16_t digits[kMaxDecimal];
  return Text(digits, WriteDecimal(value, digits));
}

int64_t SineScaledWith(int64_t x, float scale) {
  // The digits are defined by this exact x87 sequence: FSIN on the 80-bit
  // value (the processor's own argument reduction), a product rounded to a
  // 64-bit significand, and FISTP rounding to nearest even. Windows x64 starts
  // threads with the x87 precision set to 53 bits, so the control word 0x1332
  // (extended precision, round to nearest, invalid/zero-divide/overflow
  // unmasked) is loaded for the computation and the caller's restored after
  // it. Stale exception flags are cleared first so that unmasking cannot
  // raise one of them.
  int64_t result;
  uint16_t saved;
  const uint16_t control = 0x1332;
  __asm__ volatile(
      "fnstcw %[saved]\n\t"
      "fnclex\n\t"
      "fldcw %[control]\n\t"
      "fildq %[x]\n\t"
      "fsin\n\t"
      "fmuls %[scale]\n\t"
      "fabs\n\t"
      "fistpq %[result]\n\t"
      "fldcw %[saved]\n\t"
      : [result] "=m"(result), [saved] "+m"(saved)
      : [x] "m"(x), [scale] "m"(scale), [control] "m"(control)
      : "st", "cc");
  return result;
}

int64_t SineScaled(int64_t x) { return SineScaledWith(x, DEPLOY_SINE_SCALE); }

size_t SeedToDigitsWith(int32_t seed, float scale, TextView fixedWord, char16_t* out) {
  if (seed == -1) return fixedWord.copy(out, kMaxDigits);
  if (seed == 0) return 0;
  int64_t product = SineScaledWith(static_cast<int64_t>(seed), scale);
  return WriteDecimal(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(product))), out);
}

Text BuildServerAddressFrom(int32_t o1, int32_t o2, int32_t o3, int32_t o4, int32_t port) {
  return IntToText(o1) + u"." + IntToText(o2) + u"." + IntToText(o3) + u"." + IntToText(o4) + u"," +
         IntToText(port);
}

Text BuildServerAddress() {
  return BuildServerAddressFrom(DEPLOY_OCTET1, DEPLOY_OCTET2, DEPLOY_OCTET3, DEPLOY_OCTET4, DEPLOY_PORT);
}

Password::Password() : Password(DEPLOY_PASSWORD_PREFIX, DEPLOY_PASSWORD_SEED, DEPLOY_SINE_SCALE, DEPLOY_FIXED_WORD) {}

Password::Password(TextView prefix, int32_t seed, float scale, TextView fixedWord) {
  size_ = prefix.copy(text_, kPrefixLength);
  size_ += SeedToDigitsWith(seed, scale, fixedWord, text_ + size_);
}

Password::~Password() { WipeText(text_, sizeof text_ / sizeof *text_); }

void WipeText(char16_t* text, size_t count) {
  volatile char16_t* p = text;
  while (count-- != 0) *p++ = 0;
}

int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return -1;
  uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return static_cast<int32_t>((date << 16) | time);
}

DosDateTime UnpackDosDateTime(int32_t age) {
  uint32_t v = static_cast<uint32_t>(age);
  uint32_t date = v >> 16, time = v & 0xFFFF;
  return {static_cast<int>(1980 + (date >> 9)), static_cast<int>((date >> 5) & 0x0F),
          static_cast<int>(date & 0x1F),        static_cast<int>(time >> 11),
          static_cast<int>((time >> 5) & 0x3F), static_cast<int>((time & 0x1F) * 2)};
}
