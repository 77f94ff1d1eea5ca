// TForm1, the main form of every updater: a frameless window, centred on the
// screen, naming the product in blue above a large black "Yüklənir". It owns
// the components of the update and the one-shot timer whose first tick runs
// the update road.
#pragma once
#include <windows.h>

#include "components.h"
#include "form_support_win.h"
#include "profile.h"
#include "road.h"

class TForm2;

// Where everything sits, in client pixels, for a profile at a density.
struct Form1Layout {
  SIZE client;       // AutoSize: the extent of the two labels
  RECT label1;       // the blue strip across the top (Align alTop)
  RECT sLabel1;      // the large label; its lower edge is the client's
  RECT memo;         // the hidden memo's bounds (where the profile has one)
  int label1FontHeight, sLabel1FontHeight;
};
// largeTextWidth: the extent of the large label's caption in its font. The
// labels size themselves to their text, so where the system's font draws the
// word wider than the stored width (Wine's Tahoma substitute does), the
// window grows with it instead of cutting the last letter off.
Form1Layout LayoutForm1(const Profile& profile, int dpi, int largeTextWidth = 0);

class TForm1 {
 public:
  // The road that the first tick runs; the programs run the real one.
  using Road = RoadEnd (*)(const Profile&, Components&);

  // Builds the window (not yet shown), its labels and memo, and starts
  // Timer1 (1 ms). Raises when the system grants no window or no timer.
  TForm1(const Profile& profile, FormComponents components, Road road = &::Timer1Timer);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND Handle() const { return hwnd_; }
  HWND Memo1() const { return hwnd_ ? GetDlgItem(hwnd_, kMemo1Id) : nullptr; }  // none in LumtaverYenile

  // Application.Run's showing of the main form: shown and painted, so that
  // the timer's tick (delivered only to an empty queue) comes after the paint.
  void Show();
  // FormStyle: fsStayOnTop or fsNormal.
  void SetStayOnTop(bool on);
  // QZYenile's retry form, which the road reaches through the form's desktop.
  void SetRetryForm(TForm2* form2) { form2_ = form2; }

  static constexpr const wchar_t* kClassName = L"TForm1";
  static constexpr UINT_PTR kTimer1 = 1;
  static constexpr int kMemo1Id = 100;

 private:
  template <class Form>
  friend LRESULT CALLBACK FormWindowProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  void Paint();
  void Timer1Timer();

  const Profile& profile_;
  FormComponents components_;
  Road road_;
  Form1Layout layout_;
  FontHandle label1Font_, sLabel1Font_;
  HWND hwnd_ = nullptr;
  TForm2* form2_ = nullptr;
};
