// The error channel back to the page: every failing method leaves an error
// record on the calling thread (description, the reporting class's
// programmatic identifier as source, an interface identity) and returns a
// result code.
//
// A formatted report's description is "%04d:%s:0x%08x(%08x)": the site
// number (at least four digits, zero-padded), the GBK message bytes, the code
// in eight lower-case hexadecimal digits and the extra code (always 0 in this
// system), e.g. "0698:生成证书上下文失败:0x80082001(00000000)".
#pragma once

#include <cstddef>

#include "platform/com/error_info.h"
#include "platform/com/guid.h"
#include "platform/types.h"

struct ErrorRow;

// The three classes that report failures. Each records the interface
// identity of IVelmoZenq, whichever interface the failing call came through.
enum class ErrorSource {
  certificate,   // CCertificate, source "MirtZenq.Certificate.1"
  certificates,  // CCertificates, source "MirtZenq.Certificates.1"
  control,       // CVelmoZenq, source "MirtZenq.MirtZenqExt.1" (the VelmoZenqExt class)
};

// The class identifier whose registered programmatic identifier becomes the
// record's source.
const CLSID& ReportingClassId(ErrorSource source);

// Formats the description, sets the record (SetErrorRecord with the class's
// identifier and IID_IVelmoZenq) and returns what SetErrorRecord returns;
// callers return that value from the method at once. message is GBK text.
HRESULT ReportFailure(ErrorSource source, HRESULT code, const char* message, int site, DWORD extra = 0);
// The same for a row of the error table.
HRESULT ReportFailure(const ErrorRow& row);

// The platform services SetErrorRecord relies on; replaceable so that the
// fallbacks (no memory for the text, no record) can be exercised.
struct ErrorRecordServices {
  // Room for n UTF-16 units (the converted description); null when memory
  // cannot be had. Released with release_text.
  WCHAR* (*allocate_text)(std::size_t n);
  void (*release_text)(WCHAR* text);
  HRESULT (*create_error_info)(ICreateErrorInfo** out);
};
const ErrorRecordServices& PlatformErrorRecordServices();

// Publishes a record with a narrow description (converted with the calling
// thread's ANSI code page), the class's programmatic identifier as source
// (empty when none is registered) and the interface identity. Returns code,
// or DISP_E_EXCEPTION when code is 0; E_OUTOFMEMORY (no record) when the text
// cannot be converted for lack of memory. When no record can be created,
// there is none, and code is still returned.
HRESULT SetErrorRecord(const CLSID& clsid, const char* description, const IID& iid, HRESULT code);
HRESULT SetErrorRecord(const ErrorRecordServices& services, const CLSID& clsid, const char* description,
                       const IID& iid, HRESULT code);

// The plain reports: a fixed description, the all-zero interface identity.
// Store access refused (Remove, RemoveEx, ExportPKCS12 while the store is
// read-only): the record "ERROR_ACCESS_DENIED" from the certificate class;
// returns the plain value 5 (the platform's access-denied number, which
// callers that test only the top bit see as success).
HRESULT ReportAccessDenied();
// A signature that does not verify (VerifySignFromFile): the record
// "signature error" from the control; returns the calling thread's last
// system error value, unconverted (DISP_E_EXCEPTION when it is 0).
HRESULT ReportSignatureError();
