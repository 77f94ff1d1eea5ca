/*
 * Checks ErrorBoxText on message pairs: punctuation below '.', ASCII and non-ASCII letters, an
 * existing period and the empty message.
 */
#include "errors.h"

#include "doctest.h"

TEST_CASE("the error box appends a dot only after a character above '.'") {
  struct { const char16_t* message; const char16_t* shown; } cases[] = {
      {u"Q: Field 'x' not found", u"Q: Field 'x' not found."},
      {u"Already ends.", u"Already ends."},
      {u"into type (Double)", u"into type (Double)"},  // ')' is below '.'
      {u"holds no \"a.zip\"", u"holds no \"a.zip\""},
      {u"disk is full!", u"disk is full!"},
      {u"silinmir", u"silinmir."},
      {u"Yüklənir", u"Yüklənir."},
      {u"", u""},
  };
  for (auto& c : cases) {
    // Logs the message as UTF-8 so that a failing case shows its input.
    CAPTURE(ToUtf8(c.message));
    CHECK(ErrorBoxText(c.message) == c.shown);
  }
}
