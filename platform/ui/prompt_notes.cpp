#include "platform/ui/prompt_notes.h"

#include <utility>

namespace {
thread_local const PromptNotes* t_notes = nullptr;
}  // namespace

const PromptNotes* CurrentPromptNotes() { return t_notes; }

ScopedPromptNotes::ScopedPromptNotes(PromptNotes notes) : notes_(std::move(notes)), previous_(t_notes) {
  t_notes = &notes_;
}

ScopedPromptNotes::~ScopedPromptNotes() { t_notes = previous_; }
