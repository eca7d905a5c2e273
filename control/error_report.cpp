/*
 * Turns a failure into a COM error record on the calling thread plus a result code for the method
 * to return. The formatted and the plain reports both end in the SetErrorRecord overload that
 * takes a set of services, which converts the text, fills a fresh record and publishes it. The
 * reporting class is passed as a class identifier and looked up as a programmatic identifier for
 * the record's source.
 */
#include "control/error_report.h"

#include <cstdio>
#include <cstdlib>

#include "control/error_table.h"
#include "control/guids.h"
#include "platform/codepage.h"
#include "platform/com/memory.h"
#include "platform/com/registry.h"

namespace {

WCHAR* allocate_text(std::size_t n) {
  // Guards the multiplication below: a count whose byte size would wrap around is refused instead
  // of yielding a block that is too small.
  if (n > static_cast<std::size_t>(-1) / sizeof(WCHAR)) return nullptr;
  return static_cast<WCHAR*>(std::malloc(n * sizeof(WCHAR)));
}
void release_text(WCHAR* text) { std::free(text); }

constexpr ErrorRecordServices kPlatformServices{&allocate_text, &release_text, &CreateErrorInfo};

// The plain reports' descriptions.
constexpr char kAccessDeniedDescription[] = "ERROR_ACCESS_DENIED";
constexpr char kSignatureErrorDescription[] = "signature error";

}  // namespace

const ErrorRecordServices& PlatformErrorRecordServices() { return kPlatformServices; }

const CLSID& ReportingClassId(ErrorSource source) {
  switch (source) {
    case ErrorSource::certificate: return CLSID_Certificate;
    case ErrorSource::certificates: return CLSID_Certificates;
    case ErrorSource::control: break;
  }
  return CLSID_VelmoZenqExt;
}

HRESULT ReportFailure(ErrorSource source, HRESULT code, const char* message, int site, DWORD extra) {
  char description[1024];
  // snprintf cuts a long report to 1023 bytes and still terminates it. A null message becomes
  // empty text, since %s needs a valid pointer.
  std::snprintf(description, sizeof description, "%04d:%s:0x%08x(%08x)", site, message ? message : "",
                static_cast<unsigned>(code), static_cast<unsigned>(extra));
  return SetErrorRecord(ReportingClassId(source), description, IID_IVelmoZenq, code);
}

HRESULT ReportFailure(const ErrorRow& row) { return ReportFailure(row.source, row.code, row.message, row.site, 0); }

HRESULT SetErrorRecord(const CLSID& clsid, const char* description, const IID& iid, HRESULT code) {
  return SetErrorRecord(kPlatformServices, clsid, description, iid, code);
}

HRESULT SetErrorRecord(const ErrorRecordServices& services, const CLSID& clsid, const char* description,
                       const IID& iid, HRESULT code) {
  if (!description) description = "";
  // 1. The description as UTF-16 through the thread's ANSI code page,
  //    terminator included.
  int units = MultiByteToWideChar(CP_THREAD_ACP, 0, description, -1, nullptr, 0);
  // Keeps room for the terminator, so writing text[units - 1] below stays in bounds. For
  // "signature error" the count is 16: 15 characters and the terminator.
  if (units <= 0) units = 1;  // nothing convertible: an empty description
  WCHAR* text = services.allocate_text(static_cast<std::size_t>(units));
  if (!text) return E_OUTOFMEMORY;
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, description, -1, text, units) <= 0) text[0] = 0;
  text[units - 1] = 0;

  // 2. A fresh record; without one the code is still returned.
  com::Ptr<ICreateErrorInfo> record;
  if (SUCCEEDED(services.create_error_info(record.out())) && record) {
    // 3. Interface identity and source.
    record->SetGUID(iid);
    LPOLESTR prog_id = nullptr;
    // The lookup allocates the string and leaves it to the caller, hence the CoTaskMemFree. When
    // no identifier is registered, the source is simply not set and the record is still published.
    if (ProgIDFromCLSID(clsid, &prog_id) == S_OK && prog_id) {
      record->SetSource(prog_id);
      CoTaskMemFree(prog_id);
    }
    // 4. Description, then make it the thread's current record.
    record->SetDescription(text);
    // The record is filled through ICreateErrorInfo, but SetErrorInfo takes the reading interface,
    // so that one has to be queried first.
    com::Ptr<IErrorInfo> info = record.query<IErrorInfo>();
    if (info) SetErrorInfo(0, info.get());
  }
  // Reached with or without a record, so the text is released on both paths.
  services.release_text(text);

  // 5. A zero code would read as success: report it as an exception.
  return code == S_OK ? DISP_E_EXCEPTION : code;
}

HRESULT ReportAccessDenied() {
  // The returned value is dropped on purpose of the contract: the caller gets 5 even when there
  // was no memory for the record.
  SetErrorRecord(ReportingClassId(ErrorSource::certificate), kAccessDeniedDescription, GUID_NULL,
                 kAccessDeniedResult);
  return kAccessDeniedResult;
}

HRESULT ReportSignatureError() {
  // Read before anything else, because the calls made while building the record may overwrite the
  // thread's last error.
  HRESULT code = static_cast<HRESULT>(GetLastError());
  return SetErrorRecord(ReportingClassId(ErrorSource::control), kSignatureErrorDescription, GUID_NULL, code);
}
