/*
 * Checks the rule that turns the module path into the application title. It also checks the text,
 * caption, icon and button count of both boxes. Each test reads the boxes it caused from
 * `closer.seen`, one entry per box shown while the closer lives, in order.
 */
#include "boxes_win.h"

#include "app_title.h"
#include "doctest.h"
#include "ui_test_support.h"
#include "wide.h"

// Forward and back slashes both count as separators. A dot inside a folder name is ignored, and
// non-ASCII capitals are lowered as well.
TEST_CASE("the application title is the file name up to its first dot, lower-cased after its first letter") {
  struct Case {
    const char16_t* path;
    const char16_t* title;
  } cases[] = {
      {u"C:\\dir\\QZYenile.exe", u"Qzyenile"},
      {u"C:\\dir\\morvel2yenile.exe", u"morvel2yenile"},  // the first letter stays as it is
      {u"my.app.exe", u"my"},
      {u"X", u"X"},
      {u"D:\\a.b\\LumtaverYenile", u"Lumtaveryenile"},
      {u"C:/x/CorvikYenile.exe", u"Corvikyenile"},
      {u"C:\\Yeni\\ÜZÜM.EXE", u"Üzüm"},
  };
  for (const Case& c : cases) {
    // Names the failing path in doctest's report.
    CAPTURE(ToUtf8(c.path));
    CHECK(ToUtf8(TitleFromModulePath(c.path)) == ToUtf8(c.title));
  }
}

TEST_CASE("ShowMessage is a box with the text, the title, one OK button and no icon") {
  BoxCloser closer;
  // With no active window and a null fallback, the box has no owner.
  ShowMessageBox(nullptr, u"Bu versiya endirilib");
  REQUIRE(closer.seen.size() == 1);
  const SeenBox& box = closer.seen[0];
  CHECK(box.caption == W(ApplicationTitle()));
  // This is the title the rule gives this test program.
  CHECK(box.caption == L"ui_tests");
  CHECK(box.text == L"Bu versiya endirilib");
  CHECK_FALSE(box.hasIcon);
  CHECK(box.buttons.size() == 1);
}

TEST_CASE("the error box closes the message with a full stop and shows the error icon") {
  BoxCloser closer;
  // The first message lacks a final full stop and gets one. The second already ends with one, so
  // the stop is not doubled.
  ShowErrorBox(nullptr, u"Q: Field 'QZFayl' not found");
  ShowErrorBox(nullptr, u"Cannot open file.");
  REQUIRE(closer.seen.size() == 2);
  CHECK(closer.seen[0].text == L"Q: Field 'QZFayl' not found.");
  CHECK(closer.seen[1].text == L"Cannot open file.");
  CHECK(closer.seen[0].caption == L"ui_tests");
  CHECK(closer.seen[0].hasIcon);
  CHECK(closer.seen[0].buttons.size() == 1);
}
