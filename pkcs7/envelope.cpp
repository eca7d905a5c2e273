// Encryption to the certificates of a collection: EncryptMessage (text) and
// EncryptFileEx (file). A build that fails is reported and hands back
// nothing: no text, no file.
#include <new>

#include "certs/certificates.h"
#include "control/error_table.h"
#include "encoding/codec.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs7/enveloped_data.h"

HRESULT CCertificates::EncryptMessage(BSTR msg, OPTION opt, BSTR* val) {
  if (!val) return E_POINTER;
  *val = nullptr;
  try {
    // Plain text goes through the ANSI code page (no UTF-8 here).
    const ByteBuffer content = decode_input(msg, opt);
    ByteBuffer envelope;
    if (build_envelope(content, *this, opt, envelope) != 0)
      return ReportFailure(errors::certificates::EncryptMessage_1520);
    *val = encode_output(envelope, opt);
    return *val ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CCertificates::EncryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) {
  if (!bRet) return E_POINTER;
  *bRet = VARIANT_FALSE;
  try {
    const NarrowString source = to_ansi_string(srcFileName);
    const NarrowString destination = to_ansi_string(destFileName);
    ByteBuffer content;
    try {
      content.load_from_file(source.data());
    } catch (const FileException&) {
      return ReportFailure(errors::certificates::EncryptFileEx_1546);
    }
    // The file's bytes become the envelope where they lie; a text form is a
    // second copy, and the envelope goes as soon as it exists.
    if (build_envelope_in_place(content, *this, opt) != 0)
      return ReportFailure(errors::certificates::EncryptFileEx_1570);
    ByteBuffer output;
    if (opt & (OUTPUT_BASE64 | OUTPUT_HEX)) {
      output = encode_file_output(content, opt);
      content = ByteBuffer();
    } else {
      output = std::move(content);
    }
    try {
      output.save_to_file(destination.data());
    } catch (const FileException&) {
      return ReportFailure(errors::certificates::EncryptFileEx_1590);
    }
    *bRet = VARIANT_TRUE;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
