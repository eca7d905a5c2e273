// The passphrase prompt: ZENQ_PASSIN first, else the host's backend; one UI
// log line that says it was asked and how it was answered, never with what.
#include "platform/ui/password.h"

#include <cstdlib>

#include "platform/ui/internal.h"

using ui_internal::Button;
using ui_internal::Element;
using ui_internal::ElementKind;
using ui_internal::Reply;

PasswordOutcome AskPassword(const std::u16string& title, const std::u16string& text, zenq::secret::Passphrase* out,
                            std::string* why, bool silent) {
  Element e;
  e.kind = ElementKind::password;
  e.title = title;
  e.text = text;
  e.buttons = {Button::ok, Button::cancel};
  e.secret = out;
  ui_internal::attach_notes(e);
  out->wipe();
  Reply r;
  // The setting answers for the whole process, so that a service or a
  // script without answers of its own can use a protected profile.
  if (const char* passin = std::getenv("ZENQ_PASSIN"); passin && *passin) {
    r = ui_internal::password_from_source(e, passin);
    if (r.what == Reply::What::button) r.source = "ZENQ_PASSIN=" + r.source;
    else r.unavailable = "ZENQ_PASSIN: " + r.unavailable;
  } else if (silent) {
    *why = "nothing may be asked";
    return PasswordOutcome::not_shown;
  } else {
    r = ui_internal::ask(e);
  }
  ui_internal::LogExtra extra;
  extra.rejected = r.rejected;
  extra.unavailable = r.unavailable;
  extra.source = r.source;
  if (r.what != Reply::What::button) {
    out->wipe();
    ui_internal::log_element(e, std::nullopt, extra);
    *why = !r.unavailable.empty() ? r.unavailable
           : !r.rejected.empty() ? "the answer was " + r.rejected
                                 : "the prompt could not be answered";
    return PasswordOutcome::not_shown;
  }
  ui_internal::log_element(e, std::string(ui_internal::button_name(r.button)), extra);
  if (r.button != Button::ok) {
    out->wipe();
    *why = "the passphrase prompt was cancelled";
    return PasswordOutcome::cancelled;
  }
  return PasswordOutcome::given;
}
