/*
 * Checks the retry form three ways: the scaled layout against numbers worked by hand, the window
 * as created (hidden, owned, sized, styled and captioned), and what ShowModal returns. The modal
 * cases are driven by a Ticker whose timer fires inside ShowModal's own message loop and posts
 * clicks, keys or a close command. The main form runs NoRoad, so only the forms act.
 */
#include "form2_win.h"

#include "doctest.h"
#include "form1_win.h"
#include "ui_test_support.h"
#include "wide.h"

namespace {

// The main form's road for these tests: it touches nothing and ends Idle at once.
RoadEnd NoRoad(const Profile&, Components&) { return RoadEnd::Idle; }

// Reads at most 255 characters of a control's text, because GetDlgItemTextW cuts longer text.
// Compared captions must stay shorter than that.
std::wstring TextOf(HWND form, int id) {
  wchar_t buf[256];
  GetDlgItemTextW(form, id, buf, 256);
  return buf;
}

// Posted, not sent, so the click is handled by ShowModal's loop after the timer callback returns,
// as a real click would be.
void Click(HWND form, int id) { PostMessageW(GetDlgItem(form, id), BM_CLICK, 0, 0); }

// Posts key down and key up to the focused control, or to the form when nothing has focus, so that
// IsDialogMessageW in ShowModal's loop treats them as typed keys. 0xC0000000 sets the
// previous-state and transition bits that a key release carries.
void Key(HWND form, UINT vk) {
  HWND focus = GetFocus();
  PostMessageW(focus ? focus : form, WM_KEYDOWN, vk, 0);
  PostMessageW(focus ? focus : form, WM_KEYUP, vk, 0xC0000000);
}

}  // namespace

// MulDiv rounds halves away from zero. At 120 dpi, 429 * 120 / 96 = 536.25 gives 536 and -13 gives
// -16.25, so -16. At 144 dpi, 3 gives 4.5, so 5, and -13 gives -19.5, so -20.
TEST_CASE("the retry form's layout scales by dpi / 96, halves rounded away from zero") {
  // Worked by hand from the form's design at 96 dpi.
  struct Case {
    int dpi;
    SIZE client;
    RECT label1, bb1, bb2;
    int formFontHeight, label1FontHeight;
  } cases[] = {
      {96, {429, 104}, {3, 3, 426, 53}, {108, 63, 202, 95}, {224, 63, 318, 95}, -13, -21},
      {120, {536, 130}, {4, 4, 533, 66}, {135, 79, 253, 119}, {280, 79, 398, 119}, -16, -26},
      {144, {644, 156}, {5, 5, 639, 80}, {162, 95, 303, 143}, {336, 95, 477, 143}, -20, -32},
  };
  for (const Case& c : cases) {
    CAPTURE(c.dpi);
    Form2Layout l = LayoutForm2(c.dpi);
    CHECK(l.client.cx == c.client.cx);
    CHECK(l.client.cy == c.client.cy);
    CHECK(SameRect(l.label1, c.label1));
    CHECK(SameRect(l.bb1, c.bb1));
    CHECK(SameRect(l.bb2, c.bb2));
    CHECK(l.formFontHeight == c.formFontHeight);
    CHECK(l.label1FontHeight == c.label1FontHeight);
  }
}

// The expected client size and control bounds are the 96-dpi design values, so this case needs
// ScreenDpi to report 96.
TEST_CASE("the retry form is created hidden, owned by the main form, with its label and two buttons") {
  TForm1 form1(kQZYenile, CreateComponents(), &NoRoad);
  TForm2 form2(form1.Handle());
  HWND h = form2.Handle();
  REQUIRE(h);
  CHECK_FALSE(IsWindowVisible(h));
  CHECK(GetWindow(h, GW_OWNER) == form1.Handle());

  RECT client;
  GetClientRect(h, &client);
  CHECK(client.right == 429);
  CHECK(client.bottom == 104);

  LONG style = GetWindowLongW(h, GWL_STYLE);
  CHECK((style & WS_CAPTION) == WS_CAPTION);
  CHECK((style & WS_SYSMENU) != 0);
  CHECK((style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) == 0);
  CHECK((GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
  CHECK(GetWindowTextLengthW(h) == 0);

  CHECK(TextOf(h, TForm2::kLabel1Id) == L"Torvane proqramı açıqdırsa, \r\nbağlayın və yenidən cəhd edin");
  CHECK(SameRect(ClientRectOf(GetDlgItem(h, TForm2::kLabel1Id)), RECT{3, 3, 426, 53}));

  struct Button {
    int id;
    const wchar_t* caption;
    RECT bounds;
  } buttons[] = {
      {TForm2::kBb1Id, L"Ok", {108, 63, 202, 95}},
      {TForm2::kBb2Id, L"Çıx", {224, 63, 318, 95}},
  };
  for (const Button& b : buttons) {
    HWND button = GetDlgItem(h, b.id);
    REQUIRE(button);
    wchar_t cls[32];
    GetClassNameW(button, cls, 32);
    CHECK(_wcsicmp(cls, L"Button") == 0);
    CHECK(TextOf(h, b.id) == b.caption);
    CHECK(SameRect(ClientRectOf(button), b.bounds));
    // Owner-drawn: never a default push button.
    CHECK((GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW);
    // A DLGC_DEFPUSHBUTTON answer would let the dialog manager press this button on Enter.
    CHECK((SendMessageW(button, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) == 0);
  }
}

TEST_CASE("ShowModal returns what the user chose; Enter and Esc choose nothing") {
  struct Case {
    const char* name;
    std::vector<std::function<void(HWND)>> steps;
    int result;
  } cases[] = {
      {"Ok", {[](HWND f) { Click(f, TForm2::kBb1Id); }}, 1},
      {"Cix", {[](HWND f) { Click(f, TForm2::kBb2Id); }}, 2},
      {"close box", {[](HWND f) { PostMessageW(f, WM_SYSCOMMAND, SC_CLOSE, 0); }}, 2},
      {"Esc, Enter, then Ok",
       {[](HWND f) { Key(f, VK_ESCAPE); }, [](HWND f) { Key(f, VK_RETURN); },
        [](HWND f) { Click(f, TForm2::kBb1Id); }},
       1},
  };
  TForm1 form1(kQZYenile, CreateComponents(), &NoRoad);
  form1.Show();
  TForm2 form2(form1.Handle());
  HWND h = form2.Handle();
  for (const Case& c : cases) {
    CAPTURE(c.name);
    size_t next = 0;
    // Each flag starts true and is ANDed on every tick, so one failing tick leaves it false.
    bool ownerDisabled = true, shown = true, centred = true, stillOpen = true;
    Ticker script(40, [&] {
      // Once every step has run, later ticks do nothing until ShowModal returns and the Ticker is
      // destroyed.
      if (next >= c.steps.size()) return;
      shown = shown && IsWindowVisible(h) && (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
      ownerDisabled = ownerDisabled && !IsWindowEnabled(form1.Handle());
      // From the second tick on, the step before has already run. In the Esc-then-Enter case, this
      // proves those keys left the result at 0.
      if (next > 0) stillOpen = stillOpen && form2.ModalResult() == 0;
      RECT a, b;
      GetWindowRect(form1.Handle(), &a);
      GetWindowRect(h, &b);
      // Mirrors CentredOn without its lower bound. For example, a 600-pixel main form and a
      // 435-pixel retry form put the left edge 82 pixels in.
      centred = centred && b.left == a.left + ((a.right - a.left) - (b.right - b.left)) / 2 &&
                b.top == a.top + ((a.bottom - a.top) - (b.bottom - b.top)) / 2;
      c.steps[next++](h);
    });
    // ShowModal resets the result to 0 on entry, which lets one form serve every case in turn.
    CHECK(form2.ShowModal() == c.result);
    CHECK(form2.ModalResult() == c.result);
    CHECK(next == c.steps.size());
    CHECK(shown);
    CHECK(ownerDisabled);
    CHECK(centred);
    CHECK(stillOpen);
    CHECK_FALSE(IsWindowVisible(h));
    CHECK(IsWindowEnabled(form1.Handle()));
    // The close box only sets the result in WM_CLOSE, so the window outlives the showing.
    CHECK(IsWindow(h));  // hidden, never destroyed
  }
}

// GetMessageW inside ShowModal takes the quit and returns 0. ShowModal posts it again and returns
// 2, so PeekMessageW must find a WM_QUIT afterwards.
TEST_CASE("ShowModal gives up when the program is told to end") {
  TForm1 form1(kQZYenile, CreateComponents(), &NoRoad);
  TForm2 form2(form1.Handle());
  Ticker quit(40, [] { PostQuitMessage(0); });
  CHECK(form2.ShowModal() == 2);
  MSG msg;
  CHECK(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));  // passed on
}
