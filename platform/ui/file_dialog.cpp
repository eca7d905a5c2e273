// The open and save file dialogs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/codepage.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/internal.h"

using ui_internal::Element;
using ui_internal::ElementKind;
using ui_internal::Reply;

namespace {

// Runs the open and save dialogs through the UI backend and writes the accepted path into the
// caller's structure. Each exported call validates that structure, copies its inputs into a
// Request, and hands it to run, which asks, resolves and checks until a path is accepted, the user
// cancels or the dialog cannot be shown. Narrow and wide callers share this path as UTF-16 and
// part again only in the deliver callback. Each outcome sets this per-thread error, which
// CommDlgExtendedError reads without clearing.
thread_local DWORD t_extended_error = 0;

// Filter pairs are read up to the empty text that ends them; a list without
// its end is cut after this many texts.
constexpr std::size_t kMaxFilterTexts = 256;

std::vector<std::u16string> filter_of(LPCWSTR f) {
  std::vector<std::u16string> out;
  if (!f) return out;
  while (*f && out.size() < kMaxFilterTexts) {
    std::u16string item(f);
    // Steps over the text and its terminator, so the loop test sees the next text's first unit.
    // "Text\0*.txt\0\0" gives two entries and stops at the empty third.
    f += item.size() + 1;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::u16string> filter_of(LPCSTR f) {
  std::vector<std::u16string> out;
  if (!f) return out;
  while (*f && out.size() < kMaxFilterTexts) {
    // The step must use the length of the narrow source: a multi-byte character can convert to
    // fewer UTF-16 units than it has bytes.
    std::size_t n = std::strlen(f);
    out.push_back(ui_internal::wide_from_ansi(f));
    f += n + 1;
  }
  return out;
}

// The initial name in the file buffer: up to its terminator, never past the
// buffer.
std::u16string initial_of(LPCWSTR file, DWORD max) {
  if (!file) return {};
  std::size_t n = 0;
  while (n < max && file[n]) ++n;
  return std::u16string(file, n);
}

std::u16string initial_of(LPCSTR file, DWORD max) {
  if (!file) return {};
  std::size_t n = 0;
  while (n < max && file[n]) ++n;
  // The temporary string supplies the terminator the converter needs, since a completely filled
  // buffer has none of its own.
  return ui_internal::wide_from_ansi(std::string(file, n).c_str());
}

// Keeps a null pointer apart from an empty text; the log writes the first as null and the second
// as "".
std::optional<std::u16string> optional_text(LPCWSTR s) {
  if (!s) return std::nullopt;
  return std::u16string(s);
}

std::optional<std::u16string> optional_text(LPCSTR s) {
  if (!s) return std::nullopt;
  return ui_internal::wide_from_ansi(s);
}

// Owned copies of the caller's inputs. They are taken before the dialog starts, because delivery
// overwrites the same file buffer that held the initial name.
struct Request {
  ElementKind kind;
  HWND owner;
  std::vector<std::u16string> filter;
  std::u16string initial;
  std::optional<std::u16string> title;
  std::u16string initial_dir;
  DWORD flags;
  std::optional<std::u16string> default_ext;
  std::size_t filter_index;  // 0-based
};

// Makes the backend's answer a full path and completes its extension. With initial folder
// "/home/x" and default extension "txt", "a/b" becomes "/home/x/a/b.txt", while "/tmp/c.doc" stays
// as it is.
std::string resolve(const std::string& answer, const Request& req) {
  std::filesystem::path p(answer);
  if (p.is_relative()) {
    std::filesystem::path base;
    if (!req.initial_dir.empty()) {
      base = std::filesystem::path(zenq::utf::utf16_to_utf8(req.initial_dir));
    } else {
      std::error_code ec;
      // The error_code overload does not throw; on failure base is empty and the join below leaves
      // p relative.
      base = std::filesystem::current_path(ec);
    }
    p = base / p;
  }
  // A path ending in a slash has no file name and gets no extension. A leading dot does not count
  // as one, so ".profile" becomes ".profile.txt". The += below appends without a separator, unlike
  // /=.
  if (req.default_ext && !req.default_ext->empty() && p.has_filename() && !p.filename().has_extension())
    p += "." + zenq::utf::utf16_to_utf8(*req.default_ext);
  return p.string();
}

// Why the dialog would not accept the path; empty when it does.
std::string refusal(const std::string& path, const Request& req) {
  struct stat st;
  // stat follows symbolic links: a link to a folder is refused as a folder, and a dangling link
  // counts as missing.
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return path + " is a folder.";
  if (path.empty() || path.back() == '/') return "No file name was given.";
  // OFN_FILEMUSTEXIST implies the folder check too, so a missing folder is reported before the
  // missing file.
  if (req.flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat ds;
    if (folder.empty() || ::stat(folder.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
      return "The folder of " + path + " does not exist.";
  }
  if ((req.flags & OFN_FILEMUSTEXIST) && !exists) return path + ": file not found.";
  if ((req.flags & OFN_NOREADONLYRETURN) && exists && ::access(path.c_str(), W_OK) != 0)
    return path + " is read-only.";
  return {};
}

// Shows the dialog until it has a path it accepts, a cancel, or no answer.
// deliver writes the accepted path into the caller's structure and returns
// the extended error (0, or FNERR_BUFFERTOOSMALL).
BOOL run(const Request& req, const std::function<DWORD(const std::string&)>& deliver) {
  Element e;
  e.kind = req.kind;
  e.title = req.title;
  e.text = req.initial;
  e.owner = req.owner;
  e.filter = req.filter;
  e.default_ext = req.default_ext;
  e.flags = req.flags;
  e.filter_index = req.filter_index;
  e.initial_dir = req.initial_dir;
  ui_internal::LogExtra extra;
  // A null owner is allowed, a stale one is not. Checking before the first ask means no scripted
  // answer is used up.
  if (req.owner && !ui_internal::window_is_live(req.owner)) {
    extra.error = CDERR_DIALOGFAILURE;
    ui_internal::log_element(e, std::nullopt, extra);
    t_extended_error = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  for (;;) {
    Reply r = ui_internal::ask(e);
    if (r.what == Reply::What::not_shown) {
      extra.error = CDERR_DIALOGFAILURE;
      extra.rejected = r.rejected;
      extra.unavailable = r.unavailable;
      ui_internal::log_element(e, std::nullopt, extra);
      t_extended_error = CDERR_DIALOGFAILURE;
      return FALSE;
    }
    // Any button reply counts as a cancel here, whichever button it names; a choice has to arrive
    // as a path.
    if (r.what == Reply::What::button) {
      extra.error = 0;
      ui_internal::log_element(e, std::string("cancel"), extra);
      t_extended_error = 0;
      return FALSE;
    }
    // An empty reply must bypass resolve, which would join it to the base folder and have it
    // refused as a folder instead of as a missing name.
    std::string path = r.path.empty() ? std::string() : resolve(r.path, req);
    std::string why = r.path.empty() ? std::string("No file name was given.") : refusal(path, req);
    bool declined = false;
    // The overwrite question comes last, so the user is asked only about a path that has passed
    // every other check.
    if (why.empty() && req.kind == ElementKind::save_file && (req.flags & OFN_OVERWRITEPROMPT) &&
        ::access(path.c_str(), F_OK) == 0 &&
        !ui_internal::confirm(u"Confirm Save As", zenq::utf::utf8_to_utf16(path + " already exists.\nReplace it?"))) {
      why = path + " was not replaced.";
      declined = true;
    }
    if (!why.empty()) {
      // A refusal gets its own record, so its reason does not leak into extra, which describes the
      // final outcome.
      ui_internal::LogExtra refused;
      refused.error = 0;
      refused.refused = why;
      ui_internal::log_element(e, path, refused);
      e.notice = why;
      e.notice_is_answer = declined;
      continue;
    }
    // A delivery error ends the dialog instead of asking again: the path is logged with the error
    // and the caller gets FALSE.
    DWORD error = deliver(path);
    extra.error = error;
    ui_internal::log_element(e, path, extra);
    t_extended_error = error;
    return error == 0 ? TRUE : FALSE;
  }
}

// Offsets of the name and of its extension within the path (units).
template <typename Char>
void set_offsets(const Char* path, std::size_t n, WORD* name_offset, WORD* ext_offset) {
  // For "/home/a.b/report.txt" (20 units) the name starts at 10 and the extension, after its dot,
  // at 17.
  std::size_t name = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (path[i] == Char('/')) name = i + 1;
  std::size_t ext = n;  // no extension: the terminator
  // Scans back only as far as the name, so a dot in a folder does not count. A name ending in a
  // dot yields n, just like a name with no dot.
  for (std::size_t i = n; i > name; --i)
    if (path[i - 1] == Char('.')) {
      ext = i;
      break;
    }
  *name_offset = static_cast<WORD>(name > 0xFFFF ? 0xFFFF : name);
  *ext_offset = static_cast<WORD>(ext > 0xFFFF ? 0xFFFF : ext);
}

// The needed size, terminator included, goes into the buffer's first two
// bytes when the path does not fit.
template <typename Char>
DWORD too_small(Char* buffer, DWORD max_units, std::size_t needed_units) {
  // A one-byte narrow buffer cannot hold the size and stays untouched; one wide unit is enough.
  if (max_units * sizeof(Char) >= sizeof(WORD)) {
    WORD n = static_cast<WORD>(needed_units > 0xFFFF ? 0xFFFF : needed_units);
    // Copied as bytes because a narrow buffer need not be aligned for a WORD.
    std::memcpy(buffer, &n, sizeof n);
  }
  return FNERR_BUFFERTOOSMALL;
}

template <typename Char>
void set_title(Char* title, DWORD max, const Char* path, std::size_t n, WORD name_offset) {
  if (!title || max == 0) return;
  std::size_t len = n - name_offset;
  // A long title is cut rather than failed: "report.txt" with max 8 becomes "report." plus the
  // terminator.
  if (len > max - 1) len = max - 1;
  std::memcpy(title, path + name_offset, len * sizeof(Char));
  title[len] = 0;
}

DWORD deliver_wide(OPENFILENAMEW* ofn, const std::string& path) {
  std::u16string w = zenq::utf::utf8_to_utf16(path);
  // A path of 259 units needs nMaxFile of at least 260. When it does not fit, the offsets and the
  // title are left unchanged.
  if (w.size() + 1 > ofn->nMaxFile) return too_small(ofn->lpstrFile, ofn->nMaxFile, w.size() + 1);
  std::memcpy(ofn->lpstrFile, w.data(), w.size() * sizeof(WCHAR));
  ofn->lpstrFile[w.size()] = 0;
  set_offsets(ofn->lpstrFile, w.size(), &ofn->nFileOffset, &ofn->nFileExtension);
  // Must follow set_offsets, which fills in the nFileOffset read here.
  set_title(ofn->lpstrFileTitle, ofn->nMaxFileTitle, ofn->lpstrFile, w.size(), ofn->nFileOffset);
  return 0;
}

// The narrow dialogs hand the path back in the system ANSI code page; a
// character it cannot represent becomes its default character, as the
// platform's narrow calls do.
DWORD deliver_ansi(OPENFILENAMEA* ofn, const std::string& path) {
  std::u16string w = zenq::utf::utf8_to_utf16(path);
  // The first call only measures. With an input length of -1 the count includes the terminator,
  // which is why len below is n - 1.
  int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return FNERR_INVALIDFILENAME;
  std::string a(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, a.data(), n, nullptr, nullptr) <= 0) return FNERR_INVALIDFILENAME;
  std::size_t len = static_cast<std::size_t>(n) - 1;
  if (len + 1 > ofn->nMaxFile) return too_small(ofn->lpstrFile, ofn->nMaxFile, len + 1);
  std::memcpy(ofn->lpstrFile, a.data(), len + 1);
  set_offsets(ofn->lpstrFile, len, &ofn->nFileOffset, &ofn->nFileExtension);
  set_title(ofn->lpstrFileTitle, ofn->nMaxFileTitle, ofn->lpstrFile, len, ofn->nFileOffset);
  return 0;
}

// Must pass before request_of or a deliver function touches the structure. The size is compared
// before the later fields are read, and a failure is logged with only the dialog's kind.
template <typename Ofn>
bool valid(Ofn* ofn, ElementKind kind) {
  DWORD error = 0;
  if (!ofn) error = CDERR_INITIALIZATION;
  else if (ofn->lStructSize != sizeof(Ofn)) error = CDERR_STRUCTSIZE;
  else if (!ofn->lpstrFile || ofn->nMaxFile == 0) error = CDERR_INITIALIZATION;
  if (error == 0) return true;
  Element e;
  e.kind = kind;
  ui_internal::LogExtra extra;
  extra.error = error;
  ui_internal::log_element(e, std::nullopt, extra);
  t_extended_error = error;
  return false;
}

template <typename Ofn>
Request request_of(const Ofn* ofn, ElementKind kind) {
  Request req;
  req.kind = kind;
  req.owner = ofn->hwndOwner;
  req.filter = filter_of(ofn->lpstrFilter);
  req.initial = initial_of(ofn->lpstrFile, ofn->nMaxFile);
  req.title = optional_text(ofn->lpstrTitle);
  req.initial_dir = optional_text(ofn->lpstrInitialDir).value_or(std::u16string());
  req.flags = ofn->Flags;
  req.default_ext = optional_text(ofn->lpstrDefExt);
  // nFilterIndex counts pairs from 1; 0 (the custom filter) and a number past
  // the list select the first pair.
  std::size_t pairs = req.filter.size() / 2;
  // Of four texts, that is two pairs, nFilterIndex 2 gives 1 and 3 gives 0. The halving above
  // ignores an unpaired last text.
  req.filter_index = ofn->nFilterIndex >= 1 && ofn->nFilterIndex <= pairs ? ofn->nFilterIndex - 1 : 0;
  return req;
}

BOOL file_dialog_w(OPENFILENAMEW* ofn, ElementKind kind) {
  if (!valid(ofn, kind)) return FALSE;
  Request req = request_of(ofn, kind);
  // The callback keeps the caller's pointer, so the structure and its buffers must stay valid
  // until run returns.
  return run(req, [ofn](const std::string& path) { return deliver_wide(ofn, path); });
}

BOOL file_dialog_a(OPENFILENAMEA* ofn, ElementKind kind) {
  if (!valid(ofn, kind)) return FALSE;
  Request req = request_of(ofn, kind);
  return run(req, [ofn](const std::string& path) { return deliver_ansi(ofn, path); });
}

}  // namespace

BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) { return file_dialog_a(ofn, ElementKind::open_file); }
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return file_dialog_w(ofn, ElementKind::open_file); }
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) { return file_dialog_a(ofn, ElementKind::save_file); }
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return file_dialog_w(ofn, ElementKind::save_file); }
DWORD CommDlgExtendedError() { return t_extended_error; }
