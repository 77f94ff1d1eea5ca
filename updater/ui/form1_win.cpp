#include "form1_win.h"

#include <algorithm>

#include "boxes_win.h"
#include "form_desktop_win.h"
#include "form2_win.h"
#include "wide.h"

namespace {

// Design values of the form resource, at 96 dpi.
constexpr int kLabel1Height = 58;
constexpr int kLabel1FontHeight = -48;
constexpr int kSLabel1Height = 116;
constexpr int kSLabel1FontHeight = -96;
constexpr RECT kMemoBounds = {0, 48, 87, 47};  // Left comes from the profile; Width, Height
constexpr COLORREF kClBlue = RGB(0, 0, 255);
constexpr COLORREF kClBlack = RGB(0, 0, 0);

RECT Bounds(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

}  // namespace

namespace {
int TextWidth(HFONT font, const char16_t* text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  std::wstring w = W(text);
  SIZE size{};
  GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return size.cx;
}
}  // namespace

Form1Layout LayoutForm1(const Profile& p, int dpi, int largeTextWidth) {
  auto s = [dpi](int v) { return Scale(v, dpi); };
  Form1Layout l{};
  // AutoSize: as wide as the stored client width (the product label's strip
  // spans it) or the large label, whichever is wider, and as high as the
  // large label's lower edge.
  int largeWidth = std::max(s(p.largeLabelWidth), largeTextWidth);
  int width = std::max(s(p.clientWidth), largeWidth);
  l.client = {width, s(p.largeLabelTop) + s(kSLabel1Height)};
  l.label1 = Bounds(0, 0, width, s(kLabel1Height));
  l.sLabel1 = Bounds(0, s(p.largeLabelTop), p.largeLabelAlignTop ? width : largeWidth, s(kSLabel1Height));
  l.memo = Bounds(s(p.memoLeft), s(kMemoBounds.top), s(kMemoBounds.right), s(kMemoBounds.bottom));
  l.label1FontHeight = s(kLabel1FontHeight);
  l.sLabel1FontHeight = s(kSLabel1FontHeight);
  return l;
}

TForm1::TForm1(const Profile& profile, FormComponents components, Road road)
    : profile_(profile), components_(std::move(components)), road_(road) {
  int dpi = ScreenDpi();
  label1Font_ = MakeTahoma(kLabel1FontHeight, true, dpi);
  sLabel1Font_ = MakeTahoma(kSLabel1FontHeight, true, dpi);
  layout_ = LayoutForm1(profile, dpi, TextWidth(sLabel1Font_.get(), kLargeLabelCaption));
  RegisterFormClass(kClassName, &FormWindowProc<TForm1>);

  // bsNone: a pop-up without caption or system menu; the form itself owns the
  // task-bar button (MainFormOnTaskBar), hence unowned and WS_EX_APPWINDOW.
  DWORD style = WS_POPUP | WS_CLIPCHILDREN;
  DWORD exStyle = WS_EX_APPWINDOW | (profile.stayOnTop ? WS_EX_TOPMOST : 0);
  RECT frame = {0, 0, layout_.client.cx, layout_.client.cy};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // poScreenCenter on the primary screen, kept right of and below the
  // desktop's origin.
  int left = CentredOn(0, GetSystemMetrics(SM_CXSCREEN), width, GetSystemMetrics(SM_XVIRTUALSCREEN));
  int top = CentredOn(0, GetSystemMetrics(SM_CYSCREEN), height, GetSystemMetrics(SM_YVIRTUALSCREEN));

  HINSTANCE instance = GetModuleHandleW(nullptr);
  hwnd_ = CreateWindowExW(exStyle, kClassName, W(profile.formCaption).c_str(), style, left, top, width, height,
                          nullptr, nullptr, instance, this);
  if (!hwnd_) throw LastOSError();

  if (profile.hasMemo) {
    const RECT& m = layout_.memo;
    HWND memo = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", W(kMemoLine).c_str(),
                            WS_CHILD | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, m.left, m.top,
                            m.right - m.left, m.bottom - m.top, hwnd_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kMemo1Id)), instance, nullptr);
    if (!memo) throw LastOSError();
  }

  // Timer1: interval 1 ms, running from creation; its ticks wait for the loop.
  if (!SetTimer(hwnd_, kTimer1, 1, nullptr)) throw Exception(u"Not enough timers available");
}

TForm1::~TForm1() {
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

void TForm1::Show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
}

void TForm1::SetStayOnTop(bool on) {
  // Wine places an owner below the popups it owns, even hidden ones, and then
  // leaves it out of the topmost band; the retry form is let go of for the
  // moment the main form takes its place there.
  HWND owned = on && form2_ ? form2_->Handle() : nullptr;
  if (owned) SetWindowLongPtrW(owned, GWLP_HWNDPARENT, 0);
  SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (owned) SetWindowLongPtrW(owned, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(hwnd_));
}

LRESULT TForm1::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT:
      Paint();
      return 0;
    case WM_TIMER:
      if (wParam == kTimer1) {
        Timer1Timer();
        return 0;
      }
      break;
    case WM_DESTROY:
      // Closing the main form ends the message loop, and with it the program.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wParam, lParam);
}

void TForm1::Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, sLabel1Font_.get());
  // Creation order stacks the labels: sLabel1 first, Label1 over it where
  // the strip and the large label overlap. Both leave their background
  // untouched, so neither wipes out the other's letters.
  std::wstring large = W(kLargeLabelCaption);
  RECT r = layout_.sLabel1;
  SetTextColor(dc, kClBlack);
  DrawTextW(dc, large.c_str(), static_cast<int>(large.size()), &r, DT_LEFT | DT_EXPANDTABS);
  SelectObject(dc, label1Font_.get());
  std::wstring product = W(profile_.productLabel);
  r = layout_.label1;
  SetTextColor(dc, kClBlue);
  DrawTextW(dc, product.c_str(), static_cast<int>(product.size()), &r, DT_CENTER | DT_EXPANDTABS);
  SelectObject(dc, oldFont);
  EndPaint(hwnd_, &ps);
}

void TForm1::Timer1Timer() {
  // Off before anything else: the road runs once, even though its boxes and
  // the retry form run message loops of their own.
  KillTimer(hwnd_, kTimer1);
  RoadEnd end = RoadEnd::Idle;
  try {
    FormDesktop desktop(*this, form2_);
    Components c{*components_.ucnR, *components_.Q, *components_.ZipForge1, desktop};
    end = road_(profile_, c);
  } catch (const Exception& e) {
    // The application's default handler: the error box, then idle. (The
    // form may be gone by now if another program closed it meanwhile.)
    ShowErrorBox(hwnd_, e.Message());
  } catch (const std::exception& e) {
    ShowErrorBox(hwnd_, FromUtf8(e.what()));
  }
  // A planned end leaves through the message loop, which then ends with exit
  // code 0: the start-up block frees the forms and their components on the
  // way out, so the connection releases its statement and disconnects from
  // the server instead of being dropped with the process.
  if (end == RoadEnd::Halt) PostQuitMessage(0);
}
