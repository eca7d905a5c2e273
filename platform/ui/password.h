// The passphrase prompt: a profile's passphrase asked of the user by the
// backend the host chose, the same way for every caller.
//
//   desktop    a window with a hidden entry (the typed characters shown as
//              dots), OK and Cancel; Enter is OK, Escape and the close box
//              Cancel
//   terminal   the title and text, then "Passphrase (empty line: cancel): "
//              read with echo off
//   scripted   the next answer names where the passphrase is, as openssl's
//              -passin spells a source: env:NAME, file:PATH or fd:N (the
//              first line), stdin; or "cancel". pass:TEXT, or any other word,
//              is used up and refused, and the UI log does not repeat it
//
// Why a scripted answer names a source instead of holding the passphrase:
// the answer list is a command line (--answers), which every user of the
// machine reads in ps and /proc/PID/cmdline, and which tests keep in their
// files, shell histories and CI logs keep too. A process's environment is
// readable only by its own user, a file can be private (mode 0600) and a
// descriptor is a pipe from the caller, so the passphrase stays where the
// caller put it and only its place travels. It is the spelling openssl users
// know, and ZENQ_PASSIN takes the same sources through the same reader.
//   none       nothing else can be shown; a command run by a person (standard
//              input a terminal) still asks on the controlling terminal, as
//              command-line tools ask for a passphrase
//
// The setting ZENQ_PASSIN (a source as above, never the passphrase itself)
// answers every prompt of the process before any backend is asked: a scripted
// answer, a window or the terminal is used only without it.
//
// A caller that may not ask anything (a provider context acquired silent)
// takes only ZENQ_PASSIN: without it nothing is shown, no scripted answer is
// used up, nothing is logged, and the prompt is not_shown.
//
// Like the consent prompts, the prompt names who asks (the notes of
// platform/ui/prompt_notes.h set on this thread) in lines of its own below
// its text, in the window and on the terminal; the UI log keeps the text as
// the caller gave it and the requester in "origin".
//
// The UI log records each prompt as kind "password": the title and text, the
// answer "ok" (a passphrase was given), "cancel" or null (not shown, with
// "unavailable" or "rejected" saying why), and "source", the source a
// scripted answer or ZENQ_PASSIN named. The passphrase never goes to the log.
#pragma once

#include <string>

#include "platform/secret/passphrase.h"

enum class PasswordOutcome {
  given,      // *out holds what the user gave (possibly wrong)
  cancelled,  // the user cancelled
  not_shown,  // it could not be asked (*why says why)
};

// Asks for a passphrase. The caller wipes it (Passphrase does) as soon as it
// has done with it.
PasswordOutcome AskPassword(const std::u16string& title, const std::u16string& text, zenq::secret::Passphrase* out,
                            std::string* why, bool silent = false);
