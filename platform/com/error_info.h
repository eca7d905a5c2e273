// Error records: the description, source and interface identity that a
// failing call leaves on its thread, and the question whether an interface
// supports them.
//
// The record is per thread: SetErrorInfo makes one current (null clears it),
// GetErrorInfo hands the current one to the caller and clears it (S_FALSE and
// null when there is none). A successful call does not clear an older record.
#pragma once

#include <cstdint>

#include "platform/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
  static constexpr IID iid = com::make_guid("1CF2B120-547D-101B-8E65-08002B2BD119");
  virtual HRESULT GetGUID(GUID* out) = 0;
  // The texts come back as new page strings (null when never set).
  virtual HRESULT GetSource(BSTR* out) = 0;
  virtual HRESULT GetDescription(BSTR* out) = 0;
  virtual HRESULT GetHelpFile(BSTR* out) = 0;
  virtual HRESULT GetHelpContext(DWORD* out) = 0;
};
inline constexpr IID IID_IErrorInfo = IErrorInfo::iid;

struct ICreateErrorInfo : IUnknown {
  static constexpr IID iid = com::make_guid("22F03340-547D-101B-8E65-08002B2BD119");
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  // Zero-terminated texts; null sets the empty text.
  virtual HRESULT SetSource(LPCOLESTR source) = 0;
  virtual HRESULT SetDescription(LPCOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPCOLESTR help_file) = 0;
  virtual HRESULT SetHelpContext(DWORD context) = 0;
};
inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::iid;

struct ISupportErrorInfo : IUnknown {
  static constexpr IID iid = com::make_guid("DF0B3D60-548F-101B-8E65-08002B2BD119");
  // S_OK when failures of the interface leave an error record, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::iid;

// A fresh, empty record (it also answers IErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Makes info the calling thread's current record (null clears); reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Takes the calling thread's current record: S_OK with the record, or S_FALSE
// with null when there is none. The thread has no current record afterwards.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

namespace com {
// Counts the SetErrorInfo calls made on the calling thread. A caller that
// notes the count before a call can tell whether the record it finds
// afterwards was set during that call rather than left from an earlier one.
std::uint64_t error_info_serial();
}  // namespace com
