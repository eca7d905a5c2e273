// A key provider's name as the providers' own objects and the provider-family
// checks read it: the system's ANSI text of the name.
#pragma once

#include "encoding/text.h"
#include "platform/bstr.h"

// The name through the thread's ANSI code page, as a page string's
// conversion gives it (a null name is empty). False, out left empty, when
// the page string cannot be made.
inline bool provider_name_ansi(const WCHAR* name, NarrowString& out) {
  PageString page(SysAllocString(name ? name : u""));
  out = to_ansi_string(page.get());
  return page.get() != nullptr;
}
