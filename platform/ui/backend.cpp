// The backends behind ask(): scripted answers and the controlling terminal
// here, the desktop in desktop.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/ui/internal.h"

namespace ui_internal {

namespace {

// One row ties a button to the word used for it in prompts, answers and the log, and to the dialog
// result code.
struct ButtonInfo {
  Button button;
  const char* name;
  int result;
};

// The names start with different letters, which the one-letter answers on the terminal rely on. A
// button without a row would get "?" as its name and 0 as its result.
constexpr ButtonInfo kButtons[] = {
    {Button::ok, "ok", IDOK},          {Button::cancel, "cancel", IDCANCEL}, {Button::abort, "abort", IDABORT},
    {Button::retry, "retry", IDRETRY}, {Button::ignore, "ignore", IDIGNORE}, {Button::yes, "yes", IDYES},
    {Button::no, "no", IDNO},
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool offers(const Element& e, Button b) {
  for (Button x : e.buttons)
    if (x == b) return true;
  return false;
}

// substr shortens the count to what s has, so an s shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether text names a place that holds a passphrase (and so is no secret
// itself and may be repeated in the log).
bool names_a_source(std::string_view text) {
  // "pass:" is left out because its text is the passphrase itself; such an answer is refused and
  // not repeated.
  return starts_with(text, "env:") || starts_with(text, "file:") || starts_with(text, "fd:") || text == "stdin";
}

// A scripted answer to the passphrase prompt: "cancel", or the source that
// holds the passphrase. Anything else may be the passphrase itself, put
// there by mistake: it is refused without being repeated, and wiped.
Reply scripted_password(const Element& e, std::string answer) {
  Reply r;
  if (iequals(answer, "cancel")) {
    r.what = Reply::What::button;
    r.button = Button::cancel;
    return r;
  }
  if (names_a_source(answer)) return password_from_source(e, answer);
  zenq::secret::Passphrase refused;
  refused.text() = std::move(answer);
  r.rejected = "not a passphrase source (env:NAME, file:PATH, fd:N or stdin; never the passphrase itself)";
  return r;
}

Reply scripted(const Element& e) {
  Reply r;
  // Each scripted element takes one answer from the queue, whether or not the answer turns out to
  // fit.
  std::optional<std::string> a = pop_answer();
  if (!a) {
    if (e.kind == ElementKind::password) r.unavailable = "scripted: no answer left";
    return r;
  }
  if (e.kind == ElementKind::password) return scripted_password(e, std::move(*a));
  if (wants_path(e)) {
    // For a file dialog only "cancel" and "ok", in either case, are words; anything else is taken
    // as the path, unchecked.
    if (iequals(*a, "cancel")) {
      r.what = Reply::What::button;
      r.button = Button::cancel;
    } else if (iequals(*a, "ok")) {
      // The dialog's own button: takes the proposed name.
      r.what = Reply::What::path;
      r.path = zenq::utf::utf16_to_utf8(e.text);
    } else {
      r.what = Reply::What::path;
      r.path = std::move(*a);
    }
    return r;
  }
  std::optional<Button> b = parse_button(*a);
  // The button must exist and also be offered: "yes" to an ok/cancel box is rejected, and the
  // answer is kept for the log.
  if (b && offers(e, *b)) {
    r.what = Reply::What::button;
    r.button = *b;
  } else {
    r.rejected = std::move(*a);
  }
  return r;
}

// ---- terminal ----

class Terminal {
 public:
  Terminal() {
    std::string dev = terminal_device();
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. A failed open
    // leaves fd_ negative, which callers must test with ok() before writing or reading.
    fd_ = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // A copy would close the same descriptor a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool write(const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      // A write may take only part of the text, so the loop goes on from where it stopped; an
      // interrupted call is repeated.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // One line without its line end; none at end of input or on an error. An
  // over-long line is cut; the rest of it is read and dropped.
  std::optional<std::string> read_line() {
    constexpr std::size_t kMax = 4096;
    std::string line;
    for (;;) {
      char c;
      // Read byte by byte so that nothing after the line end is taken from the device and lost to
      // the next reader.
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Text before the end of input still counts as a line, even without a line end; only an
        // empty one gives nullopt.
        if (line.empty()) return std::nullopt;
        break;
      }
      if (c == '\n') break;
      // Past the limit bytes are dropped but reading goes on to the line end, or the remainder
      // would be taken as the next answer.
      if (line.size() < kMax) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  int fd_ = -1;
};

// Text goes through visible_text first, so an escape character in a title or message is shown as a
// symbol and does not start a terminal control sequence.
std::string terminal_text(std::u16string_view s) { return zenq::utf::utf16_to_utf8(visible_text(s)); }

// For an element with ok and cancel this gives "[ok/cancel]: ".
std::string button_prompt(const Element& e) {
  std::string p = "[";
  for (std::size_t i = 0; i < e.buttons.size(); ++i) {
    if (i) p += '/';
    p += button_name(e.buttons[i]);
  }
  return p + "]: ";
}

std::string render(const Element& e) {
  std::string out = "\n";
  out += "== " + terminal_text(shown_title(e)) + " ==\n";
  switch (e.kind) {
    case ElementKind::message_box:
    case ElementKind::password:
      out += terminal_text(e.text) + "\n";
      break;
    case ElementKind::sign_dialog:
    case ElementKind::viewer:
      if (!e.label.empty()) out += terminal_text(e.label) + "\n";
      out += "----\n" + terminal_text(e.text) + "\n----\n";
      break;
    case ElementKind::open_file:
    case ElementKind::save_file:
      // The filter holds description and pattern in turn; the i + 1 bound leaves out a last entry
      // that has no partner.
      for (std::size_t i = 0; i + 1 < e.filter.size(); i += 2)
        out += "Files of type: " + terminal_text(e.filter[i]) + " (" + terminal_text(e.filter[i + 1]) + ")\n";
      if (!e.text.empty()) out += "Proposed name: " + terminal_text(e.text) + "\n";
      break;
  }
  return out;
}

// The passphrase on the terminal, read with echo off; an empty line cancels,
// end of input leaves it unanswered.
Reply password_on_terminal(const Element& e, const std::string& device) {
  Reply r;
  std::string why;
  bool ended = false;
  if (!zenq::secret::read_without_echo(device, render(e) + "Passphrase (empty line: cancel): ", e.secret, &why,
                                       &ended)) {
    r.unavailable = "terminal: " + why;
    return r;
  }
  if (ended) return r;
  r.what = Reply::What::button;
  // The reply carries only the button; the passphrase itself stays in e.secret, for the caller to
  // use and wipe.
  r.button = e.secret->text().empty() ? Button::cancel : Button::ok;
  return r;
}

Reply on_terminal(const Element& e) {
  if (e.kind == ElementKind::password) return password_on_terminal(e, terminal_device());
  Reply r;
  Terminal t;
  if (!t.ok()) return r;
  std::string prompt;
  if (wants_path(e)) {
    prompt = e.text.empty() ? "File name (\"cancel\" to cancel): "
                            : "File name (empty line: the proposed name; \"cancel\" to cancel): ";
  } else {
    prompt = button_prompt(e);
  }
  // The element is written once; after an answer that does not fit, only the prompt is repeated.
  std::string first = render(e);
  if (!e.notice.empty()) first = "\n" + terminal_text(zenq::utf::utf8_to_utf16(e.notice)) + "\n" + first;
  if (!t.write(first)) return r;
  for (;;) {
    if (!t.write(prompt)) return r;
    std::optional<std::string> line = t.read_line();
    if (!line) return r;  // end of input: the element could not be answered
    if (wants_path(e)) {
      if (iequals(*line, "cancel")) {
        r.what = Reply::What::button;
        r.button = Button::cancel;
        return r;
      }
      if (line->empty()) {
        // With no proposed name an empty line means nothing, so the question is put again.
        if (e.text.empty()) continue;
        r.path = zenq::utf::utf16_to_utf8(e.text);
      } else {
        r.path = *line;
      }
      r.what = Reply::What::path;
      return r;
    }
    std::optional<Button> b = parse_button(*line);
    // A whole word is tried first, then a single letter among the offered buttons: "n" picks no in
    // a yes/no box.
    if (!b && line->size() == 1) {
      // The first letter of a button's name.
      for (Button x : e.buttons)
        if (ascii_lower((*line)[0]) == button_name(x)[0]) b = x;
    }
    // Unlike a scripted answer, an unknown or unoffered one is not rejected here: the loop asks
    // again until an answer fits or the input ends.
    if (b && offers(e, *b)) {
      r.what = Reply::What::button;
      r.button = *b;
      return r;
    }
  }
}

}  // namespace

const char* button_name(Button b) {
  for (const auto& i : kButtons)
    if (i.button == b) return i.name;
  return "?";
}

int button_result(Button b) {
  for (const auto& i : kButtons)
    if (i.button == b) return i.result;
  return 0;
}

// The whole word must match apart from ASCII case; nothing is trimmed, so " ok" is no button.
std::optional<Button> parse_button(std::string_view word) {
  for (const auto& i : kButtons)
    if (iequals(word, i.name)) return i.button;
  return std::nullopt;
}

bool wants_path(const Element& e) { return e.kind == ElementKind::open_file || e.kind == ElementKind::save_file; }

// Picks the backend on each call. With none, a passphrase prompt may still use the terminal, while
// other elements get an empty reply, which ask_button logs as unanswered.
Reply ask(const Element& e) {
  switch (backend_kind()) {
    case UiBackendKind::scripted: return scripted(e);
    case UiBackendKind::terminal: return on_terminal(e);
    case UiBackendKind::desktop: return ask_desktop(e);
    case UiBackendKind::none: break;
  }
  Reply r;
  if (e.kind == ElementKind::password) {
    // A command run by a person asks on its terminal, as command-line tools
    // ask for a passphrase; a script or a service gets the reason instead.
    if (::isatty(0)) return password_on_terminal(e, "/dev/tty");
    r.unavailable = "no desktop, terminal or scripted answer to ask on, and ZENQ_PASSIN is not set";
  }
  return r;
}

// Passing false for allow_clear refuses "pass:TEXT". On success the passphrase is in e.secret and
// the reply is an ok that names the source.
Reply password_from_source(const Element& e, std::string_view source) {
  Reply r;
  std::string why;
  if (!zenq::secret::read_passphrase_source(source, false, e.secret, &why)) {
    // Whatever a failed read had already put there is wiped before returning.
    e.secret->wipe();
    // What is not a source may be the passphrase: it is not repeated.
    r.unavailable = names_a_source(source) ? std::string(source) + ": " + why : why;
    return r;
  }
  r.what = Reply::What::button;
  r.button = Button::ok;
  r.source = std::string(source);
  return r;
}

// Logs the element whatever the outcome. A reply that is not a button gives nullopt, with the
// rejected answer or the reason passed to the log.
std::optional<Button> ask_button(const Element& e) {
  Reply r = ask(e);
  if (r.what != Reply::What::button) {
    LogExtra extra;
    extra.rejected = r.rejected;
    extra.unavailable = r.unavailable;
    log_element(e, std::nullopt, extra);
    return std::nullopt;
  }
  log_element(e, std::string(button_name(r.button)));
  return r.button;
}

std::u16string shown_title(const Element& e) {
  if (e.title) return *e.title;
  if (e.kind == ElementKind::open_file) return u"Open";
  if (e.kind == ElementKind::save_file) return u"Save As";
  return u"Error";
}

// Replaces characters that would act on the display without being seen. Example: U+202E, which
// reverses the text after it, comes out as the eight characters "[U+202E]".
std::u16string visible_text(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  auto code_point = [&out](char16_t u) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    out += u"[U+";
    // Takes four bits at a time from the top: 0x202E gives 2, 0, 2, E.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 0xF];
    out += u']';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    // A carriage return is kept only before a line feed; alone it would send the cursor back and
    // let later text cover the line.
    if (u == u'\n' || u == u'\t' || (u == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n')) {
      out += u;
    } else if (u < 0x20) {
      // Escape, 0x1B, becomes U+241B.
      out += static_cast<char16_t>(0x2400 + u);  // the control pictures: NUL, SOH, ... US
    } else if (u == 0x7F) {
      out += u'\u2421';  // DEL
    } else if ((u >= 0x80 && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F ||
               (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) {
      code_point(u);  // C1 controls, direction marks, embeddings, overrides, isolates
    } else {
      out += u;
    }
  }
  return out;
}

// Under the scripted backend or none, nothing is asked and the answer is yes. On the terminal, a
// device that cannot be opened, a failed write or end of input means no.
bool confirm(const std::u16string& title, const std::u16string& question) {
  if (backend_kind() == UiBackendKind::desktop) return confirm_on_desktop(title, question);
  if (backend_kind() != UiBackendKind::terminal) return true;
  Terminal t;
  if (!t.ok()) return false;
  if (!t.write(terminal_text(question) + "\n")) return false;
  for (;;) {
    if (!t.write("[yes/no]: ")) return false;
    std::optional<std::string> line = t.read_line();
    if (!line) return false;
    if (iequals(*line, "yes") || iequals(*line, "y")) return true;
    if (iequals(*line, "no") || iequals(*line, "n")) return false;
  }
}

}  // namespace ui_internal
