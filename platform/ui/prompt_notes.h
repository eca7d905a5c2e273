// Lines a caller shows beside the system's own text in the boxes and dialogs
// it opens on this thread: who asks (a page's origin, a script), and what is
// to be signed when it cannot be shown as text. The system's texts stay as
// they are; message boxes show the lines after their text, dialogs in labels
// of their own below the text box. The UI log keeps the system's texts in
// its usual fields and these in fields of their own:
//   origin       who asks (UTF-8)
//   data_size    the number of bytes to be signed
//   data_sha256  their SHA-256, lower-case hexadecimal
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PromptNotes {
  std::string origin;
  std::optional<std::uint64_t> data_size;
  std::string data_sha256;
  std::vector<std::u16string> lines;  // shown, each a line of its own
};

// Which prompts a scope's notes reach:
//   every_prompt       the boxes and dialogs the caller opens about a key
//   passphrase_prompt  the passphrase prompt alone: set for a whole call that
//                      uses a key, so that the prompt the key's first use
//                      brings up from below the caller names who asks, while
//                      the call's other boxes (an error box, say) do not
// The passphrase prompt takes the every_prompt notes when there are any.
enum class NotesReach { every_prompt, passphrase_prompt };

// The notes of the boxes and dialogs opened on this thread now; null: none.
const PromptNotes* CurrentPromptNotes(NotesReach reach = NotesReach::every_prompt);

// Sets the notes for a scope and restores the previous ones at its end.
class ScopedPromptNotes {
 public:
  explicit ScopedPromptNotes(PromptNotes notes, NotesReach reach = NotesReach::every_prompt);
  ~ScopedPromptNotes();
  ScopedPromptNotes(const ScopedPromptNotes&) = delete;
  ScopedPromptNotes& operator=(const ScopedPromptNotes&) = delete;

 private:
  PromptNotes notes_;
  NotesReach reach_;
  const PromptNotes* previous_;
};
