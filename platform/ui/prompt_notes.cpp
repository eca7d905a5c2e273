/*
 * Keeps, for each thread and reach, a pointer to the notes of the innermost live scope. A scope
 * saves the pointer it replaces and puts it back, so scopes must end in reverse order on their own
 * thread.
 */
#include "platform/ui/prompt_notes.h"

#include <utility>

namespace {
thread_local const PromptNotes* t_notes = nullptr;             // every prompt
thread_local const PromptNotes* t_passphrase_notes = nullptr;  // the passphrase prompt

const PromptNotes*& slot(NotesReach reach) {
  return reach == NotesReach::every_prompt ? t_notes : t_passphrase_notes;
}
}  // namespace

const PromptNotes* CurrentPromptNotes(NotesReach reach) {
  if (reach == NotesReach::passphrase_prompt && t_notes) return t_notes;
  return slot(reach);
}

ScopedPromptNotes::ScopedPromptNotes(PromptNotes notes, NotesReach reach)
    : notes_(std::move(notes)), reach_(reach), previous_(slot(reach)) {
  slot(reach_) = &notes_;
}

ScopedPromptNotes::~ScopedPromptNotes() { slot(reach_) = previous_; }
