// The desktop backend: turns an element into the desktop module's request,
// loads the module on first use, and reads its reply.
#include "platform/ui/desktop.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/library.h"
#include "platform/ui/desktop_abi.h"
#include "platform/ui/internal.h"

namespace {

using ui_internal::Button;
using ui_internal::Element;
using ui_internal::ElementKind;
using ui_internal::Reply;

// State shared by the whole backend. The once flag covers ui and error: both are written only
// inside desktop()'s call_once, so they can be read afterwards without a lock. The hook pair can
// change at any time and is guarded by hook_mutex.
struct Module {
  std::once_flag once;
  const ZenqDesktopUi* ui = nullptr;
  std::string error;
  std::mutex hook_mutex;
  DesktopShownHook hook = nullptr;
  void* hook_context = nullptr;
};

Module& module() {
  static Module* m = new Module;  // the toolkit's thread may outlive static destruction
  return *m;
}

// The module stays loaded for the life of the process: the toolkit's thread
// runs inside it.
const ZenqDesktopUi* desktop(std::string* why) {
  Module& m = module();
  // The outcome is settled once, failure included: each early return leaves ui null and error set,
  // the flag counts as done, and later calls report the same error without trying again.
  std::call_once(m.once, [&m] {
    HMODULE lib = LoadLibraryW(u"zenq-gtk.dll");
    if (!lib) {
      m.error = GetLastError() == ERROR_MOD_NOT_FOUND ? "desktop: libzenq-gtk.so not found"
                                                      : "desktop: libzenq-gtk.so cannot be loaded (is GTK 3 installed?)";
      return;
    }
    auto entry = reinterpret_cast<ZenqDesktopEntry>(GetProcAddress(lib, kZenqDesktopEntry));
    const ZenqDesktopUi* ui = entry ? entry(kZenqDesktopAbi) : nullptr;
    // The version is checked again in the returned table, because a table of another version could
    // have a different layout, and open and show would then be called through the wrong slots.
    if (!ui || ui->abi != kZenqDesktopAbi) {
      m.error = "desktop: libzenq-gtk.so does not speak this interface version";
      return;
    }
    char error[256] = "";
    if (!ui->open(error, sizeof error)) {
      m.error = std::string("desktop: ") + error;
      return;
    }
    // Set last, so a non-null ui means that the version matched and the display was opened.
    m.ui = ui;
  });
  if (!m.ui && why) *why = m.error;
  return m.ui;
}

std::string utf8(std::u16string_view s) { return zenq::utf::utf16_to_utf8(s); }
// Text that came from outside (a page, a file) or that a procedure set.
std::string shown(std::u16string_view s) { return utf8(ui_internal::visible_text(s)); }

// Chinese buttons and texts in a Chinese locale, else English.
std::int32_t language() {
  // The first variable that is set and not empty decides, and later ones are not looked at:
  // LC_ALL=C with LANG=zh_CN.UTF-8 gives 0, while an empty LC_ALL is passed over and gives 1.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::strncmp(v, "zh", 2) == 0 ? 1 : 0;
  }
  return 0;
}

std::int32_t icon_of(UINT style) {
  // The icon bits are one field, not separate flags, so they are masked and compared as a whole.
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND: return zenq_desktop_icon_error;
    case MB_ICONQUESTION: return zenq_desktop_icon_question;
    case MB_ICONEXCLAMATION: return zenq_desktop_icon_warning;
    case MB_ICONINFORMATION: return zenq_desktop_icon_information;
    default: return zenq_desktop_icon_none;
  }
}

// Everything a request points to, kept alive while it is shown.
struct Owned {
  std::string title, text, font, initial_dir, notice;
  std::vector<std::int32_t> buttons;
  std::vector<std::string> item_texts, names, values, filter;
  std::vector<ZenqDesktopItem> items;
  std::vector<ZenqDesktopLine> lines;
  std::vector<const char*> name_ptrs, value_ptrs, filter_ptrs;
  // Zeroed at the start, so fields that do not apply to the element's kind stay null or 0.
  ZenqDesktopRequest request{};
};

std::int32_t item_kind(DialogItemTemplate::Kind k) {
  switch (k) {
    case DialogItemTemplate::Kind::static_text: return 0;
    case DialogItemTemplate::Kind::edit: return 1;
    case DialogItemTemplate::Kind::button: return 2;
  }
  return 0;
}

void describe_dialog(const Element& e, Owned& o) {
  ZenqDesktopRequest& r = o.request;
  HWND dlg = e.dialog;
  const DialogTemplate* t = e.dialog_template;
  if (!dlg || !t) return;
  // The client area in the window manager's pixels, the controls and lines
  // relative to it.
  r.width = dlg->rect.right - dlg->rect.left - 2 * (dlg->client.x - dlg->rect.left);
  r.height = dlg->rect.bottom - dlg->client.y - (dlg->client.x - dlg->rect.left);
  o.font = utf8(ui_internal::wide_from(t->font));
  r.point_size = t->point_size;
  // Texts first: the items point into them.
  o.item_texts.reserve(dlg->children.size());
  // Buttons keep their '&' mnemonics: the module turns them into its own.
  for (HWND c : dlg->children) o.item_texts.push_back(shown(c->text));
  for (std::size_t i = 0; i < dlg->children.size(); ++i) {
    HWND c = dlg->children[i];
    // Children are matched to template items by position. Labels added after the template's
    // controls have no item and get style 0.
    const DialogItemTemplate* item = i < t->item_count ? &t->items[i] : nullptr;
    ZenqDesktopItem d{};
    d.kind = item_kind(c->item_kind);
    d.id = c->id;
    d.text = o.item_texts[i].c_str();
    d.x = c->rect.left - dlg->client.x;
    d.y = c->rect.top - dlg->client.y;
    d.width = c->rect.right - c->rect.left;
    d.height = c->rect.bottom - c->rect.top;
    d.style = item ? item->style : 0;
    d.ex_style = item ? item->ex_style : 0;
    o.items.push_back(d);
  }
  for (const DrawnLine& l : dlg->lines)
    o.lines.push_back({l.from.x, l.from.y, l.to.x, l.to.y, l.colour, l.width});
  // The pointers are taken only now that the vectors have stopped growing, since push_back may
  // move their storage.
  r.font = o.font.c_str();
  r.items = o.items.data();
  r.item_count = o.items.size();
  r.lines = o.lines.data();
  r.line_count = o.lines.size();
}

void describe(const Element& e, Owned& o) {
  ZenqDesktopRequest& r = o.request;
  r.size = sizeof r;
  r.language = language();
  o.title = shown(ui_internal::shown_title(e));
  o.text = shown(e.text);
  for (Button b : e.buttons) o.buttons.push_back(ui_internal::button_result(b));
  switch (e.kind) {
    case ElementKind::message_box: {
      r.kind = zenq_desktop_message_box;
      UINT style = e.style.value_or(MB_OK);
      // The default button is a number held in bits 8 to 11: MB_DEFBUTTON2 is 0x100 and gives
      // index 1. An index beyond the buttons falls back to the first.
      std::size_t def = (style & MB_DEFMASK) >> 8;
      r.default_button = def < o.buttons.size() ? def : 0;
      r.icon = icon_of(style);
      // Escape and the close box answer Cancel where there is one, and OK in
      // a box with OK alone; otherwise they do nothing.
      for (Button b : e.buttons)
        if (b == Button::cancel) r.escape_button = IDCANCEL;
      if (e.buttons.size() == 1 && e.buttons[0] == Button::ok) r.escape_button = IDOK;
      break;
    }
    case ElementKind::password:
      r.kind = zenq_desktop_password;
      r.escape_button = IDCANCEL;
      break;
    case ElementKind::sign_dialog:
      r.kind = zenq_desktop_dialog;
      r.escape_button = IDCANCEL;
      describe_dialog(e, o);
      break;
    case ElementKind::viewer:
      r.kind = zenq_desktop_viewer;
      r.escape_button = IDCANCEL;
      for (const auto& [name, value] : e.fields) {
        o.names.push_back(shown(name));
        o.values.push_back(shown(value));
      }
      // A second loop, because adding to names or values can move the strings and, with short
      // ones, the characters that c_str() points to.
      for (std::size_t i = 0; i < o.names.size(); ++i) {
        o.name_ptrs.push_back(o.names[i].c_str());
        o.value_ptrs.push_back(o.values[i].c_str());
      }
      r.field_names = o.name_ptrs.data();
      r.field_values = o.value_ptrs.data();
      r.field_count = o.names.size();
      break;
    case ElementKind::open_file:
    case ElementKind::save_file:
      r.kind = e.kind == ElementKind::open_file ? zenq_desktop_open_file : zenq_desktop_save_file;
      for (const auto& f : e.filter) o.filter.push_back(shown(f));
      for (const auto& f : o.filter) o.filter_ptrs.push_back(f.c_str());
      r.filter = o.filter_ptrs.data();
      r.filter_count = o.filter.size();
      r.filter_index = e.filter_index;
      o.initial_dir = utf8(e.initial_dir);
      r.initial_dir = o.initial_dir.empty() ? nullptr : o.initial_dir.c_str();
      if (!e.notice_is_answer) o.notice = shown(zenq::utf::utf8_to_utf16(e.notice));
      r.notice = o.notice.empty() ? nullptr : o.notice.c_str();
      break;
  }
  r.title = o.title.c_str();
  r.text = o.text.c_str();
  r.buttons = o.buttons.data();
  r.button_count = o.buttons.size();
}

// Searches through button_result, so the mapping between buttons and codes is kept in one place.
// An unknown code gives no button.
std::optional<Button> button_of(std::int32_t code) {
  for (Button b : {Button::ok, Button::cancel, Button::abort, Button::retry, Button::ignore, Button::yes, Button::no})
    if (ui_internal::button_result(b) == code) return b;
  return std::nullopt;
}

// One element at a time: they are modal.
std::mutex& show_mutex() {
  static std::mutex m;
  return m;
}

// The reply's passphrase moves into secret (when given) and its copy is
// wiped and freed.
void take_secret(ZenqDesktopReply& reply, zenq::secret::Passphrase* secret) {
  if (!reply.secret) return;
  const std::size_t n = std::strlen(reply.secret);
  // A passphrase over the limit is not copied, and secret keeps what it held. The module's copy is
  // wiped in either case.
  if (secret && n <= zenq::secret::kMaxPassphrase) secret->text().assign(reply.secret, n);
  // A plain memset just before free could be optimised away; OPENSSL_cleanse is not. The length
  // has to be taken before this, as the wipe destroys the text.
  OPENSSL_cleanse(reply.secret, n);
  std::free(reply.secret);
  reply.secret = nullptr;
}

// Blocks until the user has answered. show_mutex is not recursive, so nothing that runs during
// ui->show may come back here, or it would wait for itself.
ZenqDesktopReply show(const ZenqDesktopUi* ui, const ZenqDesktopRequest& request,
                      zenq::secret::Passphrase* secret = nullptr) {
  ZenqDesktopReply reply{};
  Module& m = module();
  std::lock_guard lock(show_mutex());
  {
    // hook_mutex is released before the window opens, so SetDesktopShownHook does not have to wait
    // for the user. A hook set meanwhile is handed over at the next show.
    std::lock_guard hook_lock(m.hook_mutex);
    ui->set_shown_hook(m.hook, m.hook_context);
  }
  ui->show(&request, &reply);
  // Guarantees a terminator, as the callers read error as a C string.
  reply.error[sizeof reply.error - 1] = '\0';
  // Done even when the caller gave no secret, so that a returned passphrase is still wiped and
  // freed.
  take_secret(reply, secret);
  return reply;
}

}  // namespace

bool DesktopUiAvailable(std::string* why) { return desktop(why) != nullptr; }

void SetDesktopShownHook(DesktopShownHook hook, void* context) {
  Module& m = module();
  std::lock_guard lock(m.hook_mutex);
  m.hook = hook;
  m.hook_context = context;
}

namespace ui_internal {

Reply ask_desktop(const Element& e) {
  Reply r;
  const ZenqDesktopUi* ui = desktop(&r.unavailable);
  if (!ui) return r;
  Owned o;
  describe(e, o);
  ZenqDesktopReply reply = show(ui, o.request, e.secret);
  std::string path = reply.path ? reply.path : "";
  // Copied and freed before the first return, so no path below leaks it. It came from malloc,
  // hence free; a null is harmless.
  std::free(reply.path);
  if (!reply.shown) {
    r.unavailable = std::string("desktop: ") + reply.error;
    return r;
  }
  if (wants_path(e)) {
    // A file dialog gives a path, or was cancelled (its button, Escape, the
    // close box).
    if (reply.button == IDOK) {
      r.what = Reply::What::path;
      r.path = std::move(path);
    } else {
      r.what = Reply::What::button;
      r.button = Button::cancel;
    }
    return r;
  }
  std::optional<Button> b = button_of(reply.button);
  bool offered = false;
  for (Button x : e.buttons) offered = offered || (b && x == *b);
  // Only a button the element really has counts as an answer. Code 2 (Cancel) for a box with Yes
  // and No is reported as unavailable, not passed on as a choice.
  if (!offered) {
    r.unavailable = "desktop: the window gave no answer of its own";
    return r;
  }
  r.what = Reply::What::button;
  r.button = *b;
  return r;
}

// True only for an explicit Yes. No desktop, a window that could not be shown and every other
// button code all count as a refusal.
bool confirm_on_desktop(const std::u16string& title, const std::u16string& question) {
  const ZenqDesktopUi* ui = desktop(nullptr);
  if (!ui) return false;
  Owned o;
  Element e;
  e.kind = ElementKind::message_box;
  e.title = title;
  e.text = question;
  e.buttons = {Button::yes, Button::no};
  // The second button, No, is the default. With neither Cancel nor a lone OK among the buttons,
  // describe() leaves escape_button at 0, so Escape does nothing.
  e.style = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
  describe(e, o);
  // Described as a message box to get its buttons and icon; only the kind is changed afterwards.
  o.request.kind = zenq_desktop_question;
  ZenqDesktopReply reply = show(ui, o.request);
  std::free(reply.path);
  return reply.shown && reply.button == IDYES;
}

}  // namespace ui_internal
