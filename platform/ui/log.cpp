// Text helpers and the UI log: one JSON object per line, UTF-8.
#include "platform/ansi_text.h"
#include "platform/json.h"
#include "platform/ui/internal.h"

namespace ui_internal {

// Converts and quotes text for the UI code, adds prompt notes to elements and writes each
// presentation as a log line. attach_notes and log_element work together through the element: the
// first saves the caller's text and label before extending what is shown, and the second logs the
// saved ones whenever notes are set. attach_notes therefore belongs before the element is shown
// and logged, and only once, since a second call would save the extended text as the original.
std::u16string wide_from(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A failed conversion yields an empty text, which callers cannot tell from an empty input.
std::u16string wide_from_ansi(LPCSTR s) { return zenq::ansi::to_utf16(s).value_or(std::u16string()); }

std::string json_string(std::u16string_view s) { return zenq::json::quote(s); }

std::string json_string_utf8(std::string_view s) { return zenq::json::quote_utf8(s); }

// These names are the "kind" values in the log, so renaming one changes the log format.
const char* kind_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::message_box: return "message_box";
    case ElementKind::sign_dialog: return "sign_dialog";
    case ElementKind::open_file: return "open_file";
    case ElementKind::save_file: return "save_file";
    case ElementKind::viewer: return "viewer";
    case ElementKind::password: return "password";
  }
  return "unknown";
}

namespace {

std::u16string joined_lines(const std::vector<std::u16string>& lines) {
  std::u16string out;
  // Each line brings its own leading line feed: "a" and "b" give "\na\nb", and an empty list adds
  // nothing.
  for (const auto& l : lines) out += u"\n" + l;
  return out;
}

}  // namespace

void attach_notes(Element& e) {
  const PromptNotes* notes = CurrentPromptNotes(e.kind == ElementKind::password ? NotesReach::passphrase_prompt
                                                                                  : NotesReach::every_prompt);
  if (!notes || e.kind == ElementKind::open_file || e.kind == ElementKind::save_file || e.kind == ElementKind::viewer)
    return;
  // The copy ties the notes to this element, so logging after the answer does not consult the
  // thread's notes again.
  e.notes = *notes;
  e.system_text = e.text;
  e.system_label = e.label;
  // Notes without lines leave the shown text alone but stay attached, so the log still records
  // their origin.
  if (notes->lines.empty()) return;
  // A blank line keeps the box's own text apart; a dialog's label is one
  // line, so the notes follow it at once.
  if (e.kind == ElementKind::sign_dialog) e.label += joined_lines(notes->lines);
  else e.text += u"\n" + joined_lines(notes->lines);
}

void log_element(const Element& e, const std::optional<std::string>& answer, const LogExtra& extra) {
  // Fixed keys are appended raw, while variable text goes through the JSON quoting helpers so that
  // it cannot break the line.
  std::string line = "{\"kind\":\"";
  line += kind_name(e.kind);
  line += "\",\"title\":";
  line += e.title ? json_string(*e.title) : std::string("null");
  line += ",\"text\":" + json_string(e.notes ? e.system_text : e.text);
  if (e.style) line += ",\"style\":" + std::to_string(*e.style);
  if (e.template_id) {
    line += ",\"template\":" + std::to_string(*e.template_id);
    line += ",\"label\":" + json_string(e.notes ? e.system_label : e.label);
  }
  line += ",\"owner\":";
  // Only the owner's relation to the foreground window is logged, not its handle value.
  if (!e.owner) line += "\"none\"";
  else if (e.owner == foreground_window()) line += "\"foreground\"";
  else line += "\"window\"";
  if (e.kind == ElementKind::open_file || e.kind == ElementKind::save_file) {
    line += ",\"filter\":[";
    for (std::size_t i = 0; i < e.filter.size(); ++i) {
      if (i) line += ',';
      line += json_string(e.filter[i]);
    }
    line += "],\"default_ext\":";
    line += e.default_ext ? json_string(*e.default_ext) : std::string("null");
    line += ",\"flags\":" + std::to_string(e.flags);
    // An unset error is written as 0, the same as for a cancel or a refused path; "answer" and
    // "refused" tell them apart.
    line += ",\"error\":" + std::to_string(extra.error.value_or(0));
  }
  line += ",\"answer\":";
  // A null means the element was not shown; a cancel is the text "cancel".
  line += answer ? json_string_utf8(*answer) : std::string("null");
  if (!extra.rejected.empty()) line += ",\"rejected\":" + json_string_utf8(extra.rejected);
  if (!extra.source.empty()) line += ",\"source\":" + json_string_utf8(extra.source);
  if (!extra.refused.empty()) line += ",\"refused\":" + json_string_utf8(extra.refused);
  if (e.notes) {
    line += ",\"origin\":" + json_string_utf8(e.notes->origin);
    if (e.notes->data_size) {
      line += ",\"data_size\":" + std::to_string(*e.notes->data_size);
      line += ",\"data_sha256\":" + json_string_utf8(e.notes->data_sha256);
    }
  }
  if (!extra.unavailable.empty()) line += ",\"unavailable\":" + json_string_utf8(extra.unavailable);
  line += "}";
  write_log_line(line);
}

}  // namespace ui_internal
