// The signing confirmation dialog of SignMessage and SignMessageEx.
#pragma once

#include "platform/bstr.h"
#include "platform/ui/dialogs.h"

// The dialog procedure of templates 201 and 202. WM_INITDIALOG shows the
// dialog parameter (a page string) in edit control 201, or the not-plain-text
// sentence when there is none; the OK and Cancel buttons end the dialog with
// 1 and 0; WM_PAINT draws a one-pixel border of RGB(126, 157, 185) just
// outside the edit control.
INT_PTR SignConfirmDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Shows the dialog for a certificate object of that language (template 202
// for English, else 201), owned by PromptOwnerWindow, with text as its
// parameter (null: the not-plain-text sentence). True only when the user
// pressed OK; Cancel, Escape, the close box and a dialog that cannot be
// shown all say no.
bool ConfirmSigning(std::int32_t language, BSTR text);
// The same dialog's result: 1 OK, 0 Cancel (or an owner that is no window),
// -1 when it could not be shown.
INT_PTR ShowSigningDialog(std::int32_t language, BSTR text);
