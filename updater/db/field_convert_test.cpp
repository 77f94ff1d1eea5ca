/*
 * Tests the integer reading rules case by case against the values the run-time library's StrToInt
 * and AsInteger give, and checks the exact messages for refused input. It also covers the ordering
 * and password masking of diagnostics and the bracing of connection-string values.
 */
#include "field_convert.h"

#include <cmath>
#include <limits>

#include "doctest.h"
#include "errors.h"

TEST_CASE("StrToInt32 reads what the run-time library's StrToInt reads") {
  struct { const char16_t* text; int32_t value; } cases[] = {
      {u"0", 0},
      {u"42", 42},
      {u"+42", 42},
      {u"-42", -42},
      {u"   7", 7},
      {u"007", 7},
      {u"2147483647", 2147483647},
      {u"-2147483648", INT32_MIN},
      {u"$1F", 31},
      {u"0x1f", 31},
      {u"X10", 16},
      {u"-$10", -16},
      {u"$FFFFFFFF", -1},
      {u"$80000000", INT32_MIN},
      {u"00000000000000000000042", 42},
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.text));
    // The zero-padded case passes because leading zeros keep the magnitude at 0, under the limit
    // at every digit.
    CHECK(StrToInt32(c.text) == c.value);
  }
}

TEST_CASE("StrToInt32 refuses everything else with the run-time library's text") {
  // Covers texts with no digits, trailing junk or blanks, decimal points, exponents, values one
  // past each limit, and non-ASCII digits and spaces. Each must fail with the text quoted in the
  // message.
  for (const char16_t* text : {u"", u" ", u"-", u"+", u"$", u"0x", u"1.0", u"1,0", u"1 ", u"1e3", u"abc", u"--1",
                               u"2147483648", u"-2147483649", u"$100000000", u"99999999999999999999",
                               u"\u0661", u"1\u00A0"}) {
    CAPTURE(ToUtf8(text));
    try {
      StrToInt32(text);
      FAIL("no error raised");
    } catch (const EVariantTypeCastError& e) {
      CHECK(e.Message() == u"'" + Text(text) + u"' is not a valid integer value");
    }
  }
}

TEST_CASE("VariantToInt32: a field's value as AsInteger gives it") {
  struct { const char* name; Variant value; int32_t expected; } cases[] = {
      {"Null", Variant(), 0},
      {"integer", Variant::FromInt(1234567), 1234567},
      {"negative", Variant::FromInt(-1), -1},
      {"low 32 bits of a wide integer", Variant::FromInt(0x1'0000'0005LL), 5},
      {"BIGINT 4294967295 is the pattern of -1", Variant::FromInt(4294967295LL), -1},
      {"2^31 wraps", Variant::FromInt(2147483648LL), INT32_MIN},
      {"float 1.0", Variant::FromFloat(1.0), 1},
      {"half to even, down", Variant::FromFloat(2.5), 2},
      {"half to even, up", Variant::FromFloat(3.5), 4},
      {"negative half", Variant::FromFloat(-2.5), -2},
      {"float above 2^31 wraps", Variant::FromFloat(4294967295.0), -1},
      {"lowest int64 as float", Variant::FromFloat(-9223372036854775808.0), 0},
      {"text", Variant::FromText(u" -17"), -17},
  };
  for (auto& c : cases) {
    CAPTURE(c.name);
    // The field name matters only for bytes, and none of these cases hold bytes.
    CHECK(VariantToInt32(c.value, u"age") == c.expected);
  }
}

TEST_CASE("VariantToInt32 raises for what is no integer") {
  // 2^63 is the first double out of range; -1e30, infinity and NaN fail the same range test.
  for (double v : {9223372036854775808.0, -1e30, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    CAPTURE(v);
    CHECK_THROWS_WITH_AS(VariantToInt32(Variant::FromFloat(v), u"age"), "Invalid floating point operation",
                         EDatabaseError);
  }
  CHECK_THROWS_WITH_AS(VariantToInt32(Variant::FromBytes("\x01"), u"QZfileage"),
                       "Cannot access field 'QZfileage' as type Integer", EDatabaseError);
  // A decimal text fails inside StrToInt32, so the error is the cast error, not EDatabaseError.
  CHECK_THROWS_WITH_AS(VariantToInt32(Variant::FromText(u"1.5"), u"age"), "'1.5' is not a valid integer value",
                       EVariantTypeCastError);
}

TEST_CASE("JoinDiagnostics puts the server's words first and hides the password") {
  // The records are out of order and include a duplicate. The server's record (native 18456) moves
  // first, the HY000 General error goes last, and the second connect failure is dropped after its
  // trailing newline is trimmed.
  std::vector<DiagRecord> records = {
      {u"HY000", 0, u"[FreeTDS][SQL Server]General error"},
      {u"08001", 0, u"[FreeTDS][SQL Server]Unable to connect to data source"},
      {u"42000", 18456, u"[FreeTDS][SQL Server]Login failed for user 'daimi'.\n"},
      {u"08001", 0, u"[FreeTDS][SQL Server]Unable to connect to data source"},
  };
  CHECK(JoinDiagnostics(records, u"Pw}9", u"x failed") ==
        u"[FreeTDS][SQL Server]Login failed for user 'daimi'.\r\n"
        u"[FreeTDS][SQL Server]Unable to connect to data source\r\n"
        u"[FreeTDS][SQL Server]General error");

  // A secret inside braces and two adjacent copies are each replaced by four asterisks.
  std::vector<DiagRecord> echo = {{u"28000", 0, u"bad PWD={Pw9}; and Pw9Pw9"}};
  Text masked = JoinDiagnostics(echo, u"Pw9", u"x failed");
  CHECK(masked == u"bad PWD={****}; and ********");

  CHECK(JoinDiagnostics({}, u"pw", u"Connecting to the server failed") == u"Connecting to the server failed");
  // A record with an empty message counts as none, so the fallback still appears.
  CHECK(JoinDiagnostics({{u"HY000", 0, u""}}, u"", u"SQLFetch failed") == u"SQLFetch failed");
}

TEST_CASE("AppendBraced quotes any value for a connection string") {
  struct { const char16_t* value; const char16_t* braced; } cases[] = {
      {u"", u"{}"},
      {u"Ab123", u"{Ab123}"},
      {u"a;b=c", u"{a;b=c}"},
      {u"}", u"{}}}"},
      {u"x}};PWD=y", u"{x}}}};PWD=y}"},
      {u"{a}", u"{{a}}}"},
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.value));
    // The value is appended in place after text already there. "{a}" keeps its opening brace as it
    // is and doubles only the closing one.
    Text out = u"PWD=";
    AppendBraced(out, c.value);
    CHECK(out == u"PWD=" + Text(c.braced));
  }
}
