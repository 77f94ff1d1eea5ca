/*
 * Exercises the main form against every product profile. It checks the layout arithmetic at 96 and
 * 144 dpi and for a large label drawn wider than stored. It also checks the window's styles, size
 * and place, and what the form does on its first timer tick. Fake roads stand in for the update:
 * each records through `NoteRun` how things stood when the tick ran it, then returns, raises or
 * shows a message. Tests pump messages until the road has run or a box has appeared.
 */
#include "form1_win.h"

#include "doctest.h"
#include "form_desktop_win.h"
#include "ui_test_support.h"
#include "wide.h"

namespace {

const Profile* const kAllProfiles[] = {&kQZYenile, &kMorvel2yenile, &kBrandelYenile, &kCorvikYenile,
                                       &kLumtaverYenile};

// What the fake roads saw when the tick ran them.
struct RoadLog {
  int runs = 0;
  bool shownAndPainted = false;
  bool timerOff = false;
};
// Reset by each test before its road can run; `gForm` is set from the new form because the roads
// receive no form.
RoadLog gLog;
HWND gForm = nullptr;

// Counts the run and records two things. First, whether the form was visible with nothing left to
// paint. Second, whether a further `WM_TIMER` is queued 10 ms later; at a 1 ms interval one would
// be waiting had `Timer1Timer` not killed the timer.
void NoteRun() {
  ++gLog.runs;
  RECT pending;
  // `GetUpdateRect` returns zero when the update region is empty, that is, once `WM_PAINT` has
  // been handled.
  gLog.shownAndPainted = IsWindowVisible(gForm) && !GetUpdateRect(gForm, &pending, FALSE);
  // A second tick would be due by now if the timer were still on.
  Sleep(10);
  MSG msg;
  // `PM_NOREMOVE` only looks, leaving the queue as the form's loop will find it.
  gLog.timerOff = !PeekMessageW(&msg, gForm, WM_TIMER, WM_TIMER, PM_NOREMOVE);
}
RoadEnd IdleRoad(const Profile&, Components&) {
  NoteRun();
  return RoadEnd::Idle;
}
RoadEnd HaltingRoad(const Profile&, Components&) {
  NoteRun();
  return RoadEnd::Halt;
}
RoadEnd FailingRoad(const Profile&, Components&) {
  NoteRun();
  throw EDatabaseError(u"Server unreachable");
}
RoadEnd StdFailingRoad(const Profile&, Components&) {
  NoteRun();
  // Takes the `std::exception` branch; its `what()` text reaches the box through `FromUtf8`.
  throw std::runtime_error("bad allocation");
}
RoadEnd MessageRoad(const Profile&, Components& c) {
  NoteRun();
  // `c.desktop` is the `FormDesktop` the form built for this tick.
  c.desktop.ShowMessage(u"morvel2 proqramını bağlayın");
  return RoadEnd::Idle;
}

}  // namespace

// At 96 dpi `Scale` keeps every value, and `largeTextWidth` defaults to 0, so only the stored
// sizes decide.
TEST_CASE("at 96 dpi the main form has the stored client size, the large label ending at its lower edge") {
  for (const Profile* p : kAllProfiles) {
    CAPTURE(ToUtf8(p->productLabel));
    Form1Layout l = LayoutForm1(*p, 96);
    CHECK(l.client.cx == p->clientWidth);
    CHECK(l.client.cy == p->clientHeight);
    // Since `client.cy` is `largeLabelTop + 116`, this asserts that each profile stores a height
    // consistent with that sum.
    CHECK(l.sLabel1.bottom == l.client.cy);
    CHECK(l.sLabel1.top == p->largeLabelTop);
    CHECK(SameRect(l.label1, RECT{0, 0, p->clientWidth, 58}));
    // Unaligned, the large label is `largeLabelWidth` wide, so this asserts those profiles store
    // 401.
    CHECK(l.sLabel1.right == (p->largeLabelAlignTop ? p->clientWidth : 401));
    CHECK(l.label1FontHeight == -48);
    CHECK(l.sLabel1FontHeight == -96);
  }
}

TEST_CASE("the window grows with a large label drawn wider than stored") {
  Form1Layout narrow = LayoutForm1(kCorvikYenile, 96, 380);
  // 380 is narrower than the stored 401, so the max keeps 401.
  CHECK(narrow.client.cx == 401);
  CHECK(narrow.sLabel1.right == 401);
  Form1Layout wide = LayoutForm1(kCorvikYenile, 96, 448);
  CHECK(wide.client.cx == 448);
  // 156 is the stored top of 40 plus the label's 116; only the width grows.
  CHECK(wide.client.cy == 156);
  CHECK(wide.label1.right == 448);
  CHECK(wide.sLabel1.right == 448);
}

// At 144 dpi values grow by 1.5. The label strip is 58 → 87 and the font is -96 → -144. The memo
// height is 47 → 70.5 → 71 and its width 87 → 130.5 → 131, so halves round up.
TEST_CASE("at another density the layout and fonts scale by dpi / 96") {
  Form1Layout l = LayoutForm1(kQZYenile, 144);
  CHECK(l.client.cx == 603);
  CHECK(l.client.cy == 240);
  CHECK(l.label1.bottom == 87);
  CHECK(l.sLabel1FontHeight == -144);
  CHECK(SameRect(l.memo, RECT{452, 72, 452 + 131, 72 + 71}));
}

TEST_CASE("the main form window of each updater") {
  // The expected sizes below are the stored 96-dpi values.
  REQUIRE(ScreenDpi() == 96);
  for (const Profile* p : kAllProfiles) {
    CAPTURE(ToUtf8(p->productLabel));
    TForm1 form(*p, CreateComponents(), &IdleRoad);
    HWND h = form.Handle();
    REQUIRE(h);

    RECT client, window;
    GetClientRect(h, &client);
    GetWindowRect(h, &window);
    // At least the stored width: wider only where this system's font draws
    // "Yüklənir" wider than Tahoma does.
    CHECK(client.right >= p->clientWidth);
    CHECK(client.bottom == p->clientHeight);
    // Frameless, centred on the screen.
    CHECK(window.right - window.left == client.right);
    CHECK(window.left == (GetSystemMetrics(SM_CXSCREEN) - client.right) / 2);
    CHECK(window.top == (GetSystemMetrics(SM_CYSCREEN) - p->clientHeight) / 2);

    LONG style = GetWindowLongW(h, GWL_STYLE);
    LONG exStyle = GetWindowLongW(h, GWL_EXSTYLE);
    CHECK((style & WS_POPUP) != 0);
    CHECK((style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) == 0);
    CHECK(((exStyle & WS_EX_TOPMOST) != 0) == p->stayOnTop);
    CHECK((exStyle & WS_EX_APPWINDOW) != 0);
    // Unowned and `WS_EX_APPWINDOW`: the form keeps its own task-bar button.
    CHECK(GetWindow(h, GW_OWNER) == nullptr);
    // The constructor does not show the window; `Show` does.
    CHECK_FALSE(IsWindowVisible(h));  // until the loop shows it

    wchar_t text[64];
    GetWindowTextW(h, text, 64);
    CHECK(std::wstring(text) == W(p->formCaption));
    GetClassNameW(h, text, 64);
    CHECK(std::wstring(text) == L"TForm1");
    CHECK(GetClassLongPtrW(h, GCLP_HICON) != 0);

    HWND memo = GetDlgItem(h, TForm1::kMemo1Id);
    CHECK((memo != nullptr) == p->hasMemo);
    CHECK(form.Memo1() == memo);
    if (memo) {
      // The memo is created without `WS_VISIBLE`.
      CHECK_FALSE(IsWindowVisible(memo));
      GetWindowTextW(memo, text, 64);
      CHECK(std::wstring(text) == L"Memo1");
      // At 96 dpi the memo sits at its design bounds, left taken from the profile.
      CHECK(SameRect(ClientRectOf(memo), RECT{p->memoLeft, 48, p->memoLeft + 87, 48 + 47}));
    }
  }
}

TEST_CASE("the first tick runs the road once, after the form has been shown and painted") {
  gLog = {};
  TForm1 form(kBrandelYenile, CreateComponents(), &IdleRoad);
  gForm = form.Handle();
  form.Show();
  // A tick is delivered only to an empty queue, so it follows the paint that `Show` forced.
  REQUIRE(PumpUntil([] { return gLog.runs > 0; }));
  CHECK(gLog.runs == 1);
  CHECK(gLog.shownAndPainted);
  CHECK(gLog.timerOff);
  // An idle end leaves the window alive.
  CHECK(IsWindow(gForm));  // idle, not ended
}

TEST_CASE("an error raised by the road is shown in the error box and leaves the form idle") {
  struct Case {
    TForm1::Road road;
    const wchar_t* text;
  } cases[] = {
      {&FailingRoad, L"Server unreachable."},
      {&StdFailingRoad, L"bad allocation."},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(ToUtf8(T(c.text))));
    gLog = {};
    BoxCloser closer;
    TForm1 form(kCorvikYenile, CreateComponents(), c.road);
    gForm = form.Handle();
    form.Show();
    // The road raises only after `NoteRun`, so a box means the tick ran.
    REQUIRE(PumpUntil([&] { return !closer.seen.empty(); }));
    CHECK(gLog.runs == 1);
    REQUIRE(closer.seen.size() == 1);
    CHECK(closer.seen[0].text == c.text);
    CHECK(closer.seen[0].caption == L"ui_tests");
    CHECK(closer.seen[0].hasIcon);
    // After the error box the form stays up, idle.
    CHECK(IsWindowVisible(gForm));
  }
}

TEST_CASE("the road's messages are plain boxes with the application title") {
  gLog = {};
  BoxCloser closer;
  TForm1 form(kMorvel2yenile, CreateComponents(), &MessageRoad);
  gForm = form.Handle();
  form.Show();
  REQUIRE(PumpUntil([&] { return !closer.seen.empty(); }));
  REQUIRE(closer.seen.size() == 1);
  CHECK(closer.seen[0].text == L"morvel2 proqramını bağlayın");
  CHECK(closer.seen[0].caption == L"ui_tests");
  CHECK_FALSE(closer.seen[0].hasIcon);
}

TEST_CASE("the desktop switches the main form's stay-on-top style") {
  TForm1 form(kQZYenile, CreateComponents(), &IdleRoad);
  form.Show();
  FormDesktop desktop(form, nullptr);
  auto topmost = [&] { return (GetWindowLongW(form.Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
  CHECK(topmost());
  desktop.SetStayOnTop(false);
  CHECK_FALSE(topmost());
  desktop.SetStayOnTop(true);
  CHECK(topmost());
  // With no retry form the desktop still switches the main form alone.
  CHECK(desktop.ShowRetryForm() == 2);  // no retry form: give up
}

TEST_CASE("closing the main form ends the message loop with exit code 0") {
  TForm1 form(kLumtaverYenile, CreateComponents(), &IdleRoad);
  HWND h = form.Handle();
  form.Show();
  // The default procedure destroys the window on `WM_CLOSE`, and `WM_DESTROY` posts quit with 0.
  SendMessageW(h, WM_CLOSE, 0, 0);
  CHECK_FALSE(IsWindow(h));
  // A null handle lets the destructor skip `DestroyWindow` on a window already gone.
  CHECK(form.Handle() == nullptr);
  MSG msg;
  REQUIRE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  CHECK(msg.wParam == 0);
}

TEST_CASE("a planned end leaves through the message loop with exit code 0, the form left to its owner") {
  gLog = {};
  TForm1 form(kMorvel2yenile, CreateComponents(), &HaltingRoad);
  gForm = form.Handle();
  form.Show();
  MSG msg{};
  const DWORD start = GetTickCount();
  // Mirrors the program's loop until `WM_QUIT`, giving up after 10 s; the unsigned difference
  // stays right across a tick-count wrap.
  while (msg.message != WM_QUIT && GetTickCount() - start < 10000) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      Sleep(1);
    } else if (msg.message != WM_QUIT) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  REQUIRE(msg.message == WM_QUIT);
  CHECK(msg.wParam == 0);
  CHECK(gLog.runs == 1);
  // Quitting leaves the window to the `TForm1` destructor at the end of scope.
  CHECK(IsWindow(gForm));
}
