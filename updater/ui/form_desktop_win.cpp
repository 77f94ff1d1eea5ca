/*
 * Routes the desktop's window calls to the two forms. With no retry form, a retry request is
 * answered with cancel.
 */
#include "form_desktop_win.h"

#include "boxes_win.h"
#include "form1_win.h"
#include "form2_win.h"

void FormDesktop::ShowMessage(const Text& text) { ShowMessageBox(form1_.Handle(), text); }

void FormDesktop::SetStayOnTop(bool on) { form1_.SetStayOnTop(on); }

int FormDesktop::ShowRetryForm() { return form2_ ? form2_->ShowModal() : TForm2::kModalCancel; }
