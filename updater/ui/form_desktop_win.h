// The Desktop of the programs: the files and shell of WinFiles plus the
// windows, which belong to the forms.
#pragma once
#include "desktop_win.h"

class TForm1;
class TForm2;

class FormDesktop : public WinFiles {
 public:
  // form2 is null in the updaters without the retry form.
  FormDesktop(TForm1& form1, TForm2* form2) : form1_(form1), form2_(form2) {}

  // ShowMessage: one OK button, no icon, the application title as caption.
  void ShowMessage(const Text& text) override;
  // Form1.FormStyle := fsStayOnTop or fsNormal.
  void SetStayOnTop(bool on) override;
  // Form2.ShowModal; without a retry form the answer is "give up" (2).
  int ShowRetryForm() override;

 private:
  TForm1& form1_;
  TForm2* form2_;
};
