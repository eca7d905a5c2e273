// The automation surface of the component: the dual interfaces of the type
// library ZenqLib, their description tables (every member with its dispatch
// identifier, kind, parameters, defaults and help string), the enumerations
// and the classes. Scripts reach every member late-bound through these
// tables; the dispatch identifiers, parameter orders and defaults are a
// contract with existing pages and never change.
#pragma once

#include <span>

#include "control/guids.h"
#include "encoding/codec.h"
#include "platform/com/dispatch_table.h"

struct ICertFilter;
struct ICertificate;
struct ICertificates;

// KEY_USAGE_TYPE: the bits of the first octet of the key-usage extension.
using KEY_USAGE_TYPE = LONG;
constexpr KEY_USAGE_TYPE KEY_USAGE_CRL_SIGN = 2;
constexpr KEY_USAGE_TYPE KEY_USAGE_CERT_SIGN = 4;
constexpr KEY_USAGE_TYPE KEY_USAGE_KEY_AGREEMENT = 8;
constexpr KEY_USAGE_TYPE KEY_USAGE_DATA_ENCIPHERMENT = 16;
constexpr KEY_USAGE_TYPE KEY_USAGE_KEY_ENCIPHERMENT = 32;
constexpr KEY_USAGE_TYPE KEY_USAGE_NON_REPUDIATION = 64;
constexpr KEY_USAGE_TYPE KEY_USAGE_DIGITAL_SIGNATURE = 128;

// CERT_ENCODING: the text forms of GetEncodedCert.
using CERT_ENCODING = LONG;
constexpr CERT_ENCODING CERT_ENCODE_DER = 0;
constexpr CERT_ENCODING CERT_ENCODE_PEM = 1;
constexpr CERT_ENCODING CERT_ENCODE_BASE64 = 2;

// PKCS12_OPTION: what ExportPKCS12 does besides writing the file.
using PKCS12_OPTION = LONG;
constexpr PKCS12_OPTION EXPORT_CHAIN = 1;
constexpr PKCS12_OPTION EXPORT_DISABLE = 2;
constexpr PKCS12_OPTION EXPORT_DELETE = 4;

struct IVelmoZenq : IDispatch {
  static constexpr IID iid = IID_IVelmoZenq;
  virtual HRESULT get_Filter(ICertFilter** pVal) = 0;
  virtual HRESULT get_MyCertificates(ICertificates** Certs) = 0;
  virtual HRESULT get_RootCertificates(ICertificates** pVal) = 0;
  virtual HRESULT get_CACertificates(ICertificates** pVal) = 0;
  virtual HRESULT get_OtherCertificates(ICertificates** pVal) = 0;
  virtual HRESULT ImportPKCS12(VARIANT fileName, VARIANT password, VARIANT option, ICertificate** cert) = 0;
  virtual HRESULT get_Version(LONG* pVal) = 0;
  virtual HRESULT DecryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) = 0;
  virtual HRESULT DecryptMessage(BSTR p7msg, OPTION opt, BSTR* msg) = 0;
  virtual HRESULT VerifySignature(BSTR msg, BSTR sign, OPTION opt, ICertificate** signers) = 0;
  virtual HRESULT get_LangCode(BSTR* pVal) = 0;
  virtual HRESULT put_LangCode(BSTR newVal) = 0;
  virtual HRESULT GetExportPath(BSTR bstrfilename, BSTR* filepath) = 0;
  virtual HRESULT VerifySignFromFile(BSTR SignFileName, LONG opt, VARIANT_BOOL* bVerifyResult) = 0;
  virtual HRESULT GetContentFromSignFile(BSTR SignFileName, LONG opt, BSTR* ContentStr) = 0;
  virtual HRESULT GetContentFromSignStr(BSTR SignData, LONG opt, BSTR* ContentStr) = 0;
  virtual HRESULT GetCertsFromSignFile(BSTR SignFileName, LONG opt, ICertificates** Certs) = 0;
  virtual HRESULT GetCertsFromSignStr(BSTR SignStr, LONG opt, ICertificates** Certs) = 0;
  virtual HRESULT VerifySignatureEx(BSTR ContentData, LONG ContentOPT, BSTR SignData, LONG SignOPT, LONG FuncOPT,
                                    VARIANT_BOOL* bVerifyResult) = 0;
  virtual HRESULT GetContentFromSignEx(BSTR SignData, LONG SignOPT, BSTR OutParam, LONG OutOPT,
                                       BSTR* ContentStr) = 0;
  virtual HRESULT GetEmptyCertificates(ICertificates** Certs) = 0;
  virtual HRESULT HashData(BSTR InData, LONG InOPT, BSTR OutParam, LONG OutOPT, LONG Algid, BSTR* HashResult) = 0;
};

// Adds no member.
struct IVelmoZenqExt : IVelmoZenq {
  static constexpr IID iid = IID_IVelmoZenqExt;
};

struct ICertificate : IDispatch {
  static constexpr IID iid = IID_ICertificate;
  virtual HRESULT get_CommonName(BSTR* pVal) = 0;
  virtual HRESULT get_Subject(BSTR* pVal) = 0;
  virtual HRESULT get_Issuer(BSTR* pVal) = 0;
  virtual HRESULT get_CSP(BSTR* pVal) = 0;
  virtual HRESULT get_KeyContainer(BSTR* pVal) = 0;
  virtual HRESULT get_SerialNumber(BSTR* pVal) = 0;
  virtual HRESULT get_ValidFrom(DATE* pVal) = 0;
  virtual HRESULT get_ValidTo(DATE* pVal) = 0;
  virtual HRESULT get_KeyUsage(KEY_USAGE_TYPE* pVal) = 0;
  virtual HRESULT SignMessage(BSTR msg, OPTION opt, BSTR* signout) = 0;
  virtual HRESULT CreateFromStream(BSTR stream) = 0;
  virtual HRESULT GetEncodedCert(CERT_ENCODING enc, BSTR* certEnc) = 0;
  virtual HRESULT Verify(LONG checkCRL, LONG* ret) = 0;
  virtual HRESULT View() = 0;
  virtual HRESULT Remove() = 0;
  // opt and fileName are optional without a declared default: omitted, they
  // arrive as 0 and a null page string.
  virtual HRESULT ExportPKCS12(BSTR password, PKCS12_OPTION opt, BSTR fileName, BSTR* outFileName) = 0;
  virtual HRESULT SignLogonData(BSTR msg, OPTION opt, BSTR* signout) = 0;
  virtual HRESULT SignFile(BSTR fn, OPTION opt, BSTR* signout) = 0;
  virtual HRESULT SignFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) = 0;
  virtual HRESULT SignMessageEx(BSTR msg, OPTION opt, VARIANT_BOOL bFlag, BSTR* signout) = 0;
  virtual HRESULT RemoveEx(LONG opt) = 0;
  virtual HRESULT DecryptFileEx(BSTR srcFileName, BSTR destFileName, LONG opt, VARIANT_BOOL* bRet) = 0;
  virtual HRESULT DecryptMessage(BSTR p7msg, LONG opt, BSTR* msg) = 0;
};

// The generic collection: Item (the default member, counted from 1),
// _NewEnum (the enumerator member) and Count.
struct ICollection : IDispatch {
  static constexpr IID iid = IID_ICollection;
  virtual HRESULT get_Item(LONG idx, VARIANT* pVal) = 0;
  virtual HRESULT get__NewEnum(IUnknown** pVal) = 0;
  virtual HRESULT get_Count(LONG* pVal) = 0;
};

struct ICertificates : ICollection {
  static constexpr IID iid = IID_ICertificates;
  virtual HRESULT Add(IUnknown* cert) = 0;
  virtual HRESULT Remove(LONG idx) = 0;
  virtual HRESULT EncryptMessage(BSTR msg, OPTION opt, BSTR* val) = 0;
  virtual HRESULT EncryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) = 0;
};

struct ICertFilter : IDispatch {
  static constexpr IID iid = IID_ICertFilter;
  virtual HRESULT Clear() = 0;
  virtual HRESULT get_Subject(BSTR* pVal) = 0;
  virtual HRESULT put_Subject(BSTR newVal) = 0;
  virtual HRESULT get_Issuer(BSTR* pVal) = 0;
  virtual HRESULT put_Issuer(BSTR newVal) = 0;
  virtual HRESULT get_SerialNumber(BSTR* pVal) = 0;
  virtual HRESULT put_SerialNumber(BSTR newVal) = 0;
  virtual HRESULT get_CSP(BSTR* pVal) = 0;
  virtual HRESULT put_CSP(BSTR newVal) = 0;
  virtual HRESULT get_UseLocalMachineCertStore(LONG* pVal) = 0;
  virtual HRESULT put_UseLocalMachineCertStore(LONG newVal) = 0;
};

// The description tables (their members in slot order).
extern const com::InterfaceInfo kIVelmoZenqInfo;
extern const com::InterfaceInfo kIVelmoZenqExtInfo;
extern const com::InterfaceInfo kICertificateInfo;
extern const com::InterfaceInfo kICollectionInfo;
extern const com::InterfaceInfo kICertificatesInfo;
extern const com::InterfaceInfo kICertFilterInfo;

// The type library's enumerations; each constant's variable identifier is
// 0x40000000 upwards in the order listed.
struct EnumConstant {
  const char* name;
  LONG value;
};
struct EnumInfo {
  const char* name;
  std::span<const EnumConstant> constants;
};
inline constexpr MEMBERID kFirstEnumConstantId = 0x40000000;

// A class of the type library (all marked creatable).
struct CoClassInfo {
  const char* name;
  CLSID clsid;
  const com::InterfaceInfo* default_interface;
  const char16_t* description;
};

struct TypeLibraryInfo {
  const char* name;
  GUID libid;
  WORD major, minor;
  DWORD locale;
  const char16_t* description;
  std::span<const CoClassInfo> classes;
  std::span<const com::InterfaceInfo* const> interfaces;
  std::span<const EnumInfo> enumerations;
};

// ZenqLib: version 1.0, locale 1033, "VelmoZenq 2.0 Type Library".
const TypeLibraryInfo& ZenqTypeLibrary();
