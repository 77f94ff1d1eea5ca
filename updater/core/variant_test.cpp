/*
 * Checks VarNotEqual against the integer 1 for each kind of stored value, the null rule in both
 * directions, and the exact error raised for texts that are not numbers and for bytes.
 */
#include "variant.h"

#include "doctest.h"
#include "errors.h"

TEST_CASE("VarNotEqual against a built-in version") {
  const Variant one = Variant::FromInt(1);
  struct { const char* name; Variant stored; bool notEqual; } cases[] = {
      {"Null", Variant(), true},
      {"integer 1", Variant::FromInt(1), false},
      {"integer 2", Variant::FromInt(2), true},
      {"wide integer", Variant::FromInt(1LL << 32 | 1), true},
      {"float 1.0", Variant::FromFloat(1.0), false},
      {"float 1.5", Variant::FromFloat(1.5), true},
      {"text 1", Variant::FromText(u"1"), false},
      {"text ' 1 '", Variant::FromText(u" 1 "), false},
      {"text 1.0", Variant::FromText(u"1.0"), false},
      {"text 1,0", Variant::FromText(u"1,0"), false},
      {"text 2", Variant::FromText(u"2"), true},
      {"text -1", Variant::FromText(u"-1"), true},
  };
  for (auto& c : cases) {
    CAPTURE(c.name);
    // Each stored value is the left operand and is converted to a number before comparing, so " 1
    // " and "1,0" both equal 1.
    CHECK(VarNotEqual(c.stored, one) == c.notEqual);
  }
}

TEST_CASE("VarNotEqual under the loose null rule") {
  CHECK_FALSE(VarNotEqual(Variant(), Variant()));
  CHECK(VarNotEqual(Variant(), Variant::FromText(u"x")));
  CHECK(VarNotEqual(Variant::FromText(u"x"), Variant()));
}

TEST_CASE("a text that is no number raises the conversion error") {
  for (const char16_t* text : {u"", u"abc", u"1a", u"1.2.3", u"--1", u"1e", u"bir"}) {
    CAPTURE(ToUtf8(text));
    try {
      // The integer on the right is never converted, so the error always names UnicodeString as
      // the source type and Double as the target.
      VarNotEqual(Variant::FromText(text), Variant::FromInt(1));
      FAIL("no error raised");
    } catch (const EVariantTypeCastError& e) {
      CHECK(e.Message() == u"Could not convert variant of type (UnicodeString) into type (Double)");
    }
  }
  CHECK_THROWS_AS(VarNotEqual(Variant::FromBytes("\x01"), Variant::FromInt(1)), EVariantTypeCastError);
}
