// Decryption by a certificate object (with its own key, trying every record)
// and by the control (with the key of the record's certificate in the
// current user's personal store).
#include <new>
#include <utility>

#include "certs/certificate.h"
#include "control/consent.h"
#include "control/error_table.h"
#include "control/zenq_control.h"
#include "encoding/codec.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs7/enveloped_data.h"
#include "platform/crypt/certs.h"

namespace {

// The rows of one entry point.
struct DecryptRows {
  const ErrorRow& missing;        // no message given
  const ErrorRow& read;           // the source file cannot be read
  const ErrorRow& write;          // the destination cannot be written
  const ErrorRow& not_pkcs7;
  const ErrorRow& not_enveloped;
  const ErrorRow* no_recipient;   // (store) no record's certificate found
  const ErrorRow& failed;         // every failure after a key was tried
  const ErrorRow& key_log;        // the key-use log cannot be written
};

constexpr DecryptRows kCertificateRows{
    errors::certificate::DecryptMessage_2606, errors::certificate::DecryptFileEx_2558,
    errors::certificate::DecryptFileEx_2584,  errors::certificate::DecryptStep_2446,
    errors::certificate::DecryptStep_2450,    nullptr,
    errors::certificate::DecryptStep_2541,    errors::certificate::KeyLog_3901,
};

constexpr DecryptRows kControlRows{
    errors::control::DecryptMessage_0272, errors::control::DecryptFileEx_0616,
    errors::control::DecryptFileEx_0655,  errors::control::DecryptStep_1050,
    errors::control::DecryptStep_1054,    &errors::control::DecryptStep_1119,
    errors::control::DecryptStep_1127,    errors::control::KeyLog_3902,
};

// The core's outcome as a result code (and error record).
HRESULT report(EnvelopeOpen result, const DecryptRows& rows) {
  switch (result) {
    case EnvelopeOpen::ok: return S_OK;
    case EnvelopeOpen::not_pkcs7: return ReportFailure(rows.not_pkcs7);
    case EnvelopeOpen::not_enveloped: return ReportFailure(rows.not_enveloped);
    case EnvelopeOpen::no_recipient:
      if (rows.no_recipient) return ReportFailure(*rows.no_recipient);
      break;
    case EnvelopeOpen::failed: break;
  }
  return ReportFailure(rows.failed);
}

template <class Core>
HRESULT decrypt_message(BSTR p7msg, OPTION opt, BSTR* out, const DecryptRows& rows, KeyUse& use, Core core) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!p7msg || SysStringLen(p7msg) == 0) return ReportFailure(rows.missing);
  try {
    const ByteBuffer bytes = decode_input(p7msg, opt);
    if (!use.Begin()) return ReportFailure(rows.key_log);
    ByteBuffer plain;
    const HRESULT hr = report(core(bytes, plain), rows);
    if (FAILED(hr)) return hr;
    // An empty plaintext gives an empty text, or no string for raw output.
    *out = encode_output(plain, opt);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The file methods write the plaintext raw, whatever the output bits say.
template <class Core>
HRESULT decrypt_file(BSTR src, BSTR dest, OPTION opt, VARIANT_BOOL* ret, const DecryptRows& rows, KeyUse& use,
                     Core core) {
  if (!ret) return E_POINTER;
  *ret = VARIANT_FALSE;
  try {
    const NarrowString source = to_ansi_string(src);
    const NarrowString destination = to_ansi_string(dest);
    ByteBuffer contents;
    try {
      contents.load_from_file(source.data());
    } catch (const FileException&) {
      return ReportFailure(rows.read);
    }
    // Raw contents are handed over without a copy.
    ByteBuffer bytes = decode_file_input(std::move(contents), opt);
    if (!use.Begin()) return ReportFailure(rows.key_log);
    ByteBuffer plain;
    const HRESULT hr = report(core(bytes, plain), rows);
    if (FAILED(hr)) return hr;
    bytes = ByteBuffer();
    try {
      plain.save_to_file(destination.data());
    } catch (const FileException&) {
      return ReportFailure(rows.write);
    }
    *ret = VARIANT_TRUE;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The store's decryption names the certificate it used in the key-use log.
EnvelopeOpen open_with_store_for(KeyUse& use, const ByteBuffer& bytes, ByteBuffer& plain) {
  PCCERT_CONTEXT used = nullptr;
  const EnvelopeOpen result = open_with_store(bytes, plain, &used);
  if (used) {
    use.SetCertificate(used);
    CertFreeCertificateContext(used);
  }
  return result;
}

}  // namespace

HRESULT CCertificate::DecryptMessage(BSTR p7msg, LONG opt, BSTR* msg) {
  KeyUse use(KeyOperation::decrypt, "DecryptMessage", context());
  return use.Finish(decrypt_message(p7msg, opt, msg, kCertificateRows, use,
                                    [this](const ByteBuffer& bytes, ByteBuffer& plain) {
                                      return open_with_certificate(context(), bytes, plain);
                                    }));
}

HRESULT CCertificate::DecryptFileEx(BSTR srcFileName, BSTR destFileName, LONG opt, VARIANT_BOOL* bRet) {
  KeyUse use(KeyOperation::decrypt, "DecryptFileEx", context());
  return use.Finish(decrypt_file(srcFileName, destFileName, opt, bRet, kCertificateRows, use,
                                 [this](const ByteBuffer& bytes, ByteBuffer& plain) {
                                   return open_with_certificate(context(), bytes, plain);
                                 }));
}

HRESULT CVelmoZenq::DecryptMessage(BSTR p7msg, OPTION opt, BSTR* msg) {
  KeyUse use(KeyOperation::decrypt, "DecryptMessage", nullptr);
  return use.Finish(decrypt_message(p7msg, opt, msg, kControlRows, use, [&use](const ByteBuffer& b, ByteBuffer& p) {
    return open_with_store_for(use, b, p);
  }));
}

HRESULT CVelmoZenq::DecryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) {
  KeyUse use(KeyOperation::decrypt, "DecryptFileEx", nullptr);
  return use.Finish(decrypt_file(srcFileName, destFileName, opt, bRet, kControlRows, use,
                                 [&use](const ByteBuffer& b, ByteBuffer& p) { return open_with_store_for(use, b, p); }));
}
