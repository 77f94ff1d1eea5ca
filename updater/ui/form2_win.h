// TForm2, QZYenile's retry form: "close Torvane and try again", with "Ok"
// (test the executable again) and "Çıx" (give up). Created hidden at start-up,
// shown modally by the retry loop of the update road.
#pragma once
#include <windows.h>

#include "form_support_win.h"

// Where everything sits, in client pixels, at a density.
struct Form2Layout {
  SIZE client;
  RECT label1, bb1, bb2;
  int formFontHeight, label1FontHeight;
};
Form2Layout LayoutForm2(int dpi);

class TForm2 {
 public:
  static constexpr int kModalOk = 1;      // bb1 "Ok"
  static constexpr int kModalCancel = 2;  // bb2 "Çıx" or the close box
  // Control ids, so that other programs can read and press the controls.
  static constexpr int kLabel1Id = 100;
  static constexpr int kBb1Id = 101;
  static constexpr int kBb2Id = 102;
  static constexpr const wchar_t* kClassName = L"TForm2";
  static constexpr const char16_t* kLabel1Caption =
      u"Torvane proqramı açıqdırsa, \r\nbağlayın və yenidən cəhd edin";
  static constexpr const char16_t* kBb1Caption = u"Ok";
  static constexpr const char16_t* kBb2Caption = u"Çıx";

  // Builds the hidden form, owned by the main form. Raises when the system
  // grants no window.
  explicit TForm2(HWND mainForm);
  ~TForm2();
  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;

  HWND Handle() const { return hwnd_; }
  int ModalResult() const { return modalResult_; }

  // Shows the form centred on the main form, which takes no input meanwhile,
  // and waits until a button or the close box sets the modal result; hides
  // the form again and returns that result.
  int ShowModal();

  void bb1Click() { modalResult_ = kModalOk; }
  void bb2Click() { modalResult_ = kModalCancel; }

 private:
  template <class Form>
  friend LRESULT CALLBACK FormWindowProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  void DrawButton(const DRAWITEMSTRUCT& item);
  void PlaceOnMainForm();

  HWND mainForm_;
  Form2Layout layout_;
  FontHandle formFont_, label1Font_;
  BitmapHandle bb1Glyph_, bb2Glyph_;
  HWND hwnd_ = nullptr;
  int modalResult_ = 0;
};
