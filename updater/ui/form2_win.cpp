#include "form2_win.h"

#include "resource_ids.h"
#include "wide.h"

namespace {

// Design values of the form resource, at 96 dpi.
constexpr SIZE kClient = {429, 104};
constexpr RECT kLabel1 = {3, 3, 426, 53};  // Align alTop inside 3-pixel margins
constexpr RECT kBb1 = {108, 63, 202, 95};
constexpr RECT kBb2 = {224, 63, 318, 95};
constexpr int kFormFontHeight = -13;
constexpr int kLabel1FontHeight = -21;
// A bitmap button's glyph: two 18 x 18 halves, enabled then disabled, drawn
// left of the caption with 4 pixels between; the pair is centred.
constexpr int kGlyphSize = 18;
constexpr int kGlyphSpacing = 4;

RECT ScaleRect(const RECT& r, int dpi) {
  return {Scale(r.left, dpi), Scale(r.top, dpi), Scale(r.right, dpi), Scale(r.bottom, dpi)};
}

HMENU ControlId(int id) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)); }

BitmapHandle LoadGlyph(int id) {
  return BitmapHandle(static_cast<HBITMAP>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0)));
}

// Copies one half of a glyph; its bottom-left pixel's colour is transparent.
void DrawGlyph(HDC dc, HBITMAP glyph, bool enabled, int x, int y) {
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, glyph);
  COLORREF transparent = GetPixel(mem, 0, kGlyphSize - 1);
  TransparentBlt(dc, x, y, kGlyphSize, kGlyphSize, mem, enabled ? 0 : kGlyphSize, 0, kGlyphSize, kGlyphSize,
                 transparent);
  SelectObject(mem, old);
  DeleteDC(mem);
}

}  // namespace

Form2Layout LayoutForm2(int dpi) {
  return {{Scale(kClient.cx, dpi), Scale(kClient.cy, dpi)},
          ScaleRect(kLabel1, dpi),
          ScaleRect(kBb1, dpi),
          ScaleRect(kBb2, dpi),
          Scale(kFormFontHeight, dpi),
          Scale(kLabel1FontHeight, dpi)};
}

TForm2::TForm2(HWND mainForm) : mainForm_(mainForm) {
  int dpi = ScreenDpi();
  layout_ = LayoutForm2(dpi);
  formFont_ = MakeTahoma(kFormFontHeight, true, dpi);
  label1Font_ = MakeTahoma(kLabel1FontHeight, true, dpi);
  bb1Glyph_ = LoadGlyph(IDB_BB1_GLYPH);
  bb2Glyph_ = LoadGlyph(IDB_BB2_GLYPH);
  RegisterFormClass(kClassName, &FormWindowProc<TForm2>);

  // bsSingle with only the close box; fsStayOnTop. Owned by the main form,
  // as the class library's secondary forms are, so it has no task-bar button.
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  DWORD exStyle = WS_EX_TOPMOST | WS_EX_CONTROLPARENT;
  RECT frame = {0, 0, layout_.client.cx, layout_.client.cy};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  hwnd_ = CreateWindowExW(exStyle, kClassName, L"", style, 0, 0, frame.right - frame.left,
                          frame.bottom - frame.top, mainForm, nullptr, instance, this);
  if (!hwnd_) throw LastOSError();

  auto child = [&](const wchar_t* cls, const char16_t* text, DWORD childStyle, const RECT& r, int id, HFONT font) {
    HWND h = CreateWindowExW(0, cls, W(text).c_str(), WS_CHILD | WS_VISIBLE | childStyle, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, hwnd_, ControlId(id), instance, nullptr);
    if (!h) throw LastOSError();
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  };
  // The label's caption carries its own line break after the comma.
  child(L"STATIC", kLabel1Caption, SS_CENTER | SS_NOPREFIX, layout_.label1, kLabel1Id, label1Font_.get());
  // Owner-drawn buttons: glyph and caption, and never a default button, so
  // Enter presses nothing and Esc cancels nothing.
  child(L"BUTTON", kBb1Caption, BS_OWNERDRAW | WS_TABSTOP, layout_.bb1, kBb1Id, formFont_.get());
  child(L"BUTTON", kBb2Caption, BS_OWNERDRAW | WS_TABSTOP, layout_.bb2, kBb2Id, formFont_.get());
}

TForm2::~TForm2() {
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

void TForm2::PlaceOnMainForm() {
  // poMainFormCenter, kept right of and below the desktop's origin.
  RECT main{}, own{};
  GetWindowRect(mainForm_, &main);
  GetWindowRect(hwnd_, &own);
  int width = own.right - own.left, height = own.bottom - own.top;
  int left = CentredOn(main.left, main.right - main.left, width, GetSystemMetrics(SM_XVIRTUALSCREEN));
  int top = CentredOn(main.top, main.bottom - main.top, height, GetSystemMetrics(SM_YVIRTUALSCREEN));
  // Showing restores the stay-on-top place, which the main form's switch to
  // fsNormal takes away from the windows it owns.
  SetWindowPos(hwnd_, HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

int TForm2::ShowModal() {
  modalResult_ = 0;
  if (!hwnd_) return kModalCancel;
  EnableWindow(mainForm_, FALSE);
  PlaceOnMainForm();
  SetActiveWindow(hwnd_);
  SetFocus(GetDlgItem(hwnd_, kBb1Id));  // TabOrder 0
  while (modalResult_ == 0) {
    MSG msg;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The program is ending: pass the quit on and give up.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      modalResult_ = kModalCancel;
      break;
    }
    if (!hwnd_ || !IsDialogMessageW(hwnd_, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!hwnd_ && modalResult_ == 0) modalResult_ = kModalCancel;  // destroyed with its owner
  }
  // The main form first, so that activation goes back to it and not to
  // another program's window.
  EnableWindow(mainForm_, TRUE);
  if (hwnd_) SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                          SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (IsWindow(mainForm_)) SetActiveWindow(mainForm_);
  return modalResult_;
}

LRESULT TForm2::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
      // IDOK and IDCANCEL, which the dialog manager sends for Enter and Esc,
      // are ignored: neither button is the default or the cancel button.
      if (HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == kBb1Id) bb1Click();
        if (LOWORD(wParam) == kBb2Id) bb2Click();
      }
      return 0;
    case WM_CLOSE:
      // The close box ends the modal showing like "Çıx"; the form stays.
      modalResult_ = kModalCancel;
      return 0;
    case WM_DRAWITEM:
      DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, RGB(0, 0, 0));  // clBlack
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
  }
  return DefWindowProcW(hwnd_, msg, wParam, lParam);
}

void TForm2::DrawButton(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  bool pushed = item.itemState & ODS_SELECTED;
  bool enabled = !(item.itemState & ODS_DISABLED);
  DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

  wchar_t caption[64];
  int n = GetWindowTextW(item.hwndItem, caption, 64);
  HGDIOBJ oldFont = SelectObject(dc, formFont_.get());
  SIZE text{};
  GetTextExtentPoint32W(dc, caption, n, &text);
  int shift = pushed ? 1 : 0;
  int width = kGlyphSize + kGlyphSpacing + text.cx;
  int x = r.left + (r.right - r.left - width) / 2 + shift;
  int midY = (r.top + r.bottom) / 2 + shift;
  HBITMAP glyph = item.CtlID == kBb1Id ? bb1Glyph_.get() : bb2Glyph_.get();
  if (glyph) DrawGlyph(dc, glyph, enabled, x, midY - kGlyphSize / 2);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  TextOutW(dc, x + kGlyphSize + kGlyphSpacing, midY - text.cy / 2, caption, n);
  SelectObject(dc, oldFont);
  if (item.itemState & ODS_FOCUS) {
    RECT focus = r;
    InflateRect(&focus, -4, -4);
    DrawFocusRect(dc, &focus);
  }
}
