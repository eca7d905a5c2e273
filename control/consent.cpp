/*
 * Ties each use of a private key to the text shown to the user and to one entry in the key-use
 * log. The free functions turn the requester and the data to be signed into prompt lines, and a
 * KeyUse object collects the certificate's identity and the user's answers during a call. Begin
 * writes the entry before the key is touched and keeps its id; Finish, or the destructor in its
 * place, completes that entry or appends a whole one. Callers therefore ask first, then call
 * Begin, use the key and pass their result through Finish.
 */
#include "control/consent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "control/requester.h"
#include "platform/crypt/certs.h"
#include "platform/hex.h"
#include "platform/keylog/keylog.h"
#include "platform/utf.h"

namespace {

std::u16string requester_text() {
  const std::string& r = CurrentRequester();
  return zenq::utf::utf8_to_utf16(r);
}

std::string thumbprint_of(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  // A SHA-1 hash is exactly 20 bytes, so another size counts as failure. The empty result also
  // tells write() that no certificate is known.
  if (!cert || !CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash)
    return {};
  return zenq::hex::encode(hash, sizeof hash, true);
}

std::string subject_of(PCCERT_CONTEXT cert) {
  if (!cert) return {};
  DWORD needed = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
  // The count includes the terminator, so 1 means an empty name. For "CN=Test" it is 8, and the
  // text is cut back to 7 units after conversion.
  if (needed <= 1) return {};
  std::u16string text(needed, u'\0');
  CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(), needed);
  text.resize(needed - 1);
  return zenq::utf::utf16_to_utf8(text);
}

void warn(const char* what, const char* method, DWORD error) {
  std::fprintf(stderr, "zenq: key-use log: cannot %s the entry of %s (error %lu)\n", what, method,
               static_cast<unsigned long>(error));
}

}  // namespace

const char* KeyOperationName(KeyOperation op) {
  switch (op) {
    case KeyOperation::sign: return "sign";
    case KeyOperation::decrypt: return "decrypt";
    case KeyOperation::export_key: return "export";
    case KeyOperation::import_key: return "import";
    case KeyOperation::remove: return "remove";
  }
  return "unknown";
}

std::vector<std::u16string> RequesterLines(std::int32_t language) {
  std::u16string who = requester_text();
  const bool english = language == kLanguageEnglish;
  // The placeholder also guarantees at least one line, which lines.front() below depends on.
  if (who.empty()) who = english ? u"(unknown)" : u"（未知）";
  std::vector<std::u16string> lines;
  for (std::size_t at = 0; at < who.size();) {
    // Splits by UTF-16 units: 100 units give lines of 48, 48 and 4. If the 48th unit is the first
    // half of a surrogate pair, the line takes 47 and the pair opens the next one. The n > 1 test
    // keeps the loop advancing.
    std::size_t n = std::min(kRequesterLineUnits, who.size() - at);
    // A surrogate pair stays on one line.
    if (at + n < who.size() && n > 1 && zenq::utf::is_surrogate(who[at + n - 1]) && who[at + n - 1] < 0xDC00) --n;
    lines.push_back(who.substr(at, n));
    at += n;
  }
  // The label is added after splitting, so the first line may exceed kRequesterLineUnits by the
  // label's length.
  lines.front() = (english ? u"Requested by: " : u"请求者：") + lines.front();
  return lines;
}

std::string Sha256Hex(const ByteBuffer& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.length(), md, &size, EVP_sha256(), nullptr)) return {};
  return zenq::hex::encode(md, size);
}

std::vector<std::u16string> DataLines(const ByteBuffer& data, std::int32_t language) {
  const std::u16string size = zenq::utf::utf8_to_utf16(std::to_string(data.length()));
  const std::u16string hash = zenq::utf::utf8_to_utf16(Sha256Hex(data));
  // The 64 digits split into 32 and 32. If hashing failed the text is empty, and both lines are
  // empty too.
  const std::u16string first = hash.substr(0, hash.size() / 2), second = hash.substr(hash.size() / 2);
  if (language == kLanguageEnglish) return {u"Data to sign: " + size + u" bytes, SHA-256:", first, second};
  return {u"待签名数据：" + size + u" 字节，SHA-256：", first, second};
}

PromptNotes KeyPromptNotes(std::int32_t language, const ByteBuffer* data) {
  PromptNotes notes;
  notes.origin = CurrentRequester();
  notes.lines = RequesterLines(language);
  if (data) {
    notes.data_size = data->length();
    notes.data_sha256 = Sha256Hex(*data);
    for (auto& line : DataLines(*data, language)) notes.lines.push_back(std::move(line));
  }
  return notes;
}

const char* AnswerWord(int result) {
  switch (result) {
    case IDYES: return "yes";
    case IDNO: return "no";
    case IDOK: return "ok";
    case IDCANCEL: return "cancel";
    default: return "not shown";
  }
}

KeyUse::KeyUse(KeyOperation op, const char* method, PCCERT_CONTEXT cert)
    : notes_(KeyPromptNotes(), NotesReach::passphrase_prompt), op_(op), method_(method) {
  SetCertificate(cert);
}

KeyUse::~KeyUse() {
  // Covers an early return or an exception that skipped Finish, so the attempt is still considered
  // for the log.
  if (!finished_) write(E_UNEXPECTED);
}

void KeyUse::SetCertificate(PCCERT_CONTEXT cert) {
  thumbprint_ = thumbprint_of(cert);
  subject_ = subject_of(cert);
}

int KeyUse::AskYesNo(const YesNoPrompt& prompt, std::u16string_view first, std::u16string_view second) {
  int answer;
  {
    // These notes apply to this box alone; the inner block ends their scope before the answer is
    // recorded.
    ScopedPromptNotes notes(KeyPromptNotes());
    answer = ::AskYesNo(prompt, first, second);
  }
  RecordAnswer(AnswerWord(answer));
  return answer;
}

void KeyUse::RecordAnswer(std::string_view word) {
  // An unset answer_ means nothing was asked, which write() relies on. Answers "yes" and then "no"
  // are stored as "yes,no".
  if (answer_) *answer_ += ',';
  else answer_.emplace();
  *answer_ += word;
}

zenq::keylog::Entry KeyUse::entry() const {
  zenq::keylog::Entry e;
  e.requester = CurrentRequester();
  e.operation = KeyOperationName(op_);
  e.method = method_;
  e.thumbprint = thumbprint_;
  e.subject = subject_;
  e.answer = answer_;
  return e;
}

bool KeyUse::Begin() {
  // A nonzero id_ marks an entry already written, so a repeated call succeeds without appending a
  // second one.
  if (id_ != 0) return true;
  zenq::keylog::Entry e = entry();
  if (DWORD error = zenq::keylog::Append(e); error != ERROR_SUCCESS) {
    warn("write", method_, error);
    unwritable_ = true;
    return false;
  }
  id_ = e.id;
  return true;
}

HRESULT KeyUse::Finish(HRESULT hr) {
  if (!finished_) {
    // Only the first result is logged. The flag also keeps the destructor from writing again,
    // while later calls still return their own hr.
    finished_ = true;
    write(hr);
  }
  return hr;
}

void KeyUse::write(HRESULT hr) {
  const auto result = static_cast<std::uint32_t>(hr);
  if (unwritable_) return;  // Begin has just failed and said so
  // A call that ended before it had a certificate, asked nothing and never
  // came near a key (an empty certificate object, say) used no key.
  if (id_ == 0 && thumbprint_.empty() && !answer_) return;
  // Built afresh rather than kept from Begin, so it carries a certificate or answers that arrived
  // since.
  zenq::keylog::Entry e = entry();
  e.result = result;
  // With an id the existing entry is completed; without one, as after a refusal, a whole entry is
  // appended. Either failure only warns, because the call's result is already settled.
  if (id_ != 0) {
    e.id = id_;
    if (DWORD error = zenq::keylog::Complete(e); error != ERROR_SUCCESS) warn("complete", method_, error);
    return;
  }
  if (DWORD error = zenq::keylog::Append(e); error != ERROR_SUCCESS) warn("write", method_, error);
}
