// Consent and record of a key's use. Every method call that uses, or is
// asked to use, a private key of the user (a signature, a decryption, an
// export, an import, a removal) goes through one KeyUse:
//   - its prompts name the requester (control/requester.h) in a line of
//     their own beside the system's text, which stays as it is; the signing
//     dialog for data that is not plain text adds the data's size and
//     SHA-256 in a line of its own. For the passphrase prompt, which the
//     provider brings up at the first use of a passphrase-protected key, the
//     requester's notes are set for as long as the KeyUse lives; the call's
//     other boxes, not about the key, carry none;
//   - it leaves one entry in the key-use log (platform/keylog/keylog.h):
//     requester, operation, method, certificate, the user's answers, result.
//
// The log and the key: a call that is refused or fails before it reaches
// the key writes its entry when it ends; a failure to write it then changes
// nothing (a warning goes to standard error), so a refusal stays a refusal.
// A call that is about to use the key writes its entry first (Begin), with
// no result yet: when that cannot be written the key is not used and the
// call fails with KeyLog_3901/3902. The entry is then completed with the
// result; a failure to complete it leaves the entry without a result (it
// reads as "unfinished") and warns, while the call keeps its result: the key
// has been used and the log says so. A call that ends before it has a
// certificate, without asking and without reaching a key (an empty
// certificate object), used no key and leaves no entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/prompts.h"
#include "encoding/buffer.h"
#include "platform/cert_types.h"
#include "platform/keylog/keylog.h"
#include "platform/ui/prompt_notes.h"

enum class KeyOperation { sign, decrypt, export_key, import_key, remove };

// The word the log and `zenq log` use for an operation.
const char* KeyOperationName(KeyOperation op);

// The lines that name the requester ("请求者：…", or in English
// "Requested by: …"); an unknown requester shows as such. A long requester
// goes on over further lines of kRequesterLineUnits units each rather than
// being cut: the end of a web origin is the part that says whose it is.
inline constexpr std::size_t kRequesterLineUnits = 48;
std::vector<std::u16string> RequesterLines(std::int32_t language = kLanguageChinese);
// The lines that describe data which cannot be shown as text: its size,
// then its SHA-256 in two lines of 32 digits (so that every digit fits the
// dialog's width in either template's font).
std::vector<std::u16string> DataLines(const ByteBuffer& data, std::int32_t language = kLanguageChinese);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(const ByteBuffer& data);

// The notes of a prompt about a key: the requester, and for data that is not
// plain text (data not null) its size and SHA-256.
PromptNotes KeyPromptNotes(std::int32_t language = kLanguageChinese, const ByteBuffer* data = nullptr);

class KeyUse {
 public:
  KeyUse(KeyOperation op, const char* method, PCCERT_CONTEXT cert = nullptr);
  // Writes the entry when the call did not (a path that returned without
  // Finish), with the result E_UNEXPECTED.
  ~KeyUse();
  KeyUse(const KeyUse&) = delete;
  KeyUse& operator=(const KeyUse&) = delete;

  // The certificate whose key the call uses, once known (an import's, a
  // decryption's found in the store).
  void SetCertificate(PCCERT_CONTEXT cert);

  // A yes/no box about this key (AskYesNo of control/prompts.h), the
  // requester in a line of its own; its answer is recorded.
  int AskYesNo(const YesNoPrompt& prompt, std::u16string_view first = {}, std::u16string_view second = {});
  // Records the answer of a prompt shown by other means (the signing
  // dialog): "ok", "cancel", "not shown", ...; answers of one call are kept
  // in order, separated by commas.
  void RecordAnswer(std::string_view word);

  // Right before the key is used. False when the entry cannot be written:
  // the caller then must not use the key and fails with KeyLog_3901/3902.
  bool Begin();
  // The call's result: completes the entry (or writes it whole); returns hr.
  HRESULT Finish(HRESULT hr);

 private:
  zenq::keylog::Entry entry() const;
  void write(HRESULT hr);

  ScopedPromptNotes notes_;  // who asks, for the passphrase prompt of the call
  KeyOperation op_;
  const char* method_;
  std::string thumbprint_, subject_;
  std::optional<std::string> answer_;
  std::int64_t id_ = 0;  // the entry written by Begin
  bool finished_ = false;
  bool unwritable_ = false;  // Begin could not write the entry
};

// The log's word for a message box's result: "yes", "no", "ok", "cancel",
// or "not shown" for anything else (0: the box could not be shown).
const char* AnswerWord(int result);
