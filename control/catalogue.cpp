/*
 * Builds, entirely from compile-time constants, the description of the component's automation
 * surface and hands it out through one accessor. Member tables bind each C++ method pointer to its
 * script name, dispatch identifier, parameters and result type. Interface records wrap those
 * tables and point to a base record where one interface extends another, and the class and
 * interface lists point to the same records. Spans and pointers tie everything together without
 * copying, so the arrays must have static lifetime. Nothing is changed at run time.
 */
#include "control/catalogue.h"

namespace {

using com::get;
using com::method;
using com::put;
using com::param::in;
using com::param::none;
using com::param::opt;
using com::param::opt_bool;
using com::param::value;

// Entries follow the declaration order of the virtual methods. The final out parameter is not
// listed but appears as the result type: DecryptMessage takes p7msg, opt and msg in C++, while its
// entry lists two parameters and VT_BSTR. Identifiers cannot be worked out from position.
// DecryptMessage is slot 8, counting from 0 after IDispatch, and has 0x60020008, but
// VerifySignFromFile is slot 13 and has 0x6002000a. Reading and writing LangCode are two slots
// that share 0x9, so an identifier alone does not select one method; the kind of access is needed
// too.
constexpr com::MemberInfo kIVelmoZenqMembers[] = {
    get<&IVelmoZenq::get_Filter>("Filter", 0x1, u"property Filter", VT_DISPATCH, "ICertFilter"),
    get<&IVelmoZenq::get_MyCertificates>("MyCertificates", 0x2, u"property MyCertificates", VT_DISPATCH,
                                         "ICertificates"),
    get<&IVelmoZenq::get_RootCertificates>("RootCertificates", 0x3, u"property RootCertificates", VT_DISPATCH,
                                           "ICertificates"),
    get<&IVelmoZenq::get_CACertificates>("CACertificates", 0x4, u"property CACertificates", VT_DISPATCH,
                                         "ICertificates"),
    get<&IVelmoZenq::get_OtherCertificates>("OtherCertificates", 0x5, u"property OtherCertificates", VT_DISPATCH,
                                            "ICertificates"),
    method<&IVelmoZenq::ImportPKCS12>("ImportPKCS12", 0x6, u"method ImportPKCS12",
                                      {none("fileName", VT_VARIANT), none("password", VT_VARIANT),
                                       opt("OPTION", VT_VARIANT, 0)},
                                      VT_DISPATCH, "ICertificate"),
    get<&IVelmoZenq::get_Version>("Version", 0x7, u"property Version", VT_I4),
    method<&IVelmoZenq::DecryptFileEx>("DecryptFileEx", 0x8, u"method DecryptFileEx",
                                       {in("srcFileName", VT_BSTR), in("destFileName", VT_BSTR),
                                        in("opt", VT_I4, "OPTION")},
                                       VT_BOOL),
    method<&IVelmoZenq::DecryptMessage>("DecryptMessage", 0x60020008, u"method DecryptMessage",
                                        {in("p7msg", VT_BSTR), opt("opt", VT_I4, 1, "OPTION")}, VT_BSTR),
    method<&IVelmoZenq::VerifySignature>("VerifySignature", 0x60020009, u"method VerifySignature",
                                         {in("msg", VT_BSTR), in("sign", VT_BSTR), opt("opt", VT_I4, 1, "OPTION")},
                                         VT_DISPATCH, "ICertificate"),
    get<&IVelmoZenq::get_LangCode>("LangCode", 0x9, u"property LangCode", VT_BSTR),
    put<&IVelmoZenq::put_LangCode>("LangCode", 0x9, u"property LangCode", value(VT_BSTR)),
    method<&IVelmoZenq::GetExportPath>("GetExportPath", 0xb, u"method GetExportPath",
                                       {in("bstrfilename", VT_BSTR)}, VT_BSTR),
    method<&IVelmoZenq::VerifySignFromFile>("VerifySignFromFile", 0x6002000a, u"方法VerifySignFromFile",
                                            {in("SignFileName", VT_BSTR), in("opt", VT_I4)}, VT_BOOL),
    method<&IVelmoZenq::GetContentFromSignFile>("GetContentFromSignFile", 0x6002000b, u"方法GetContentFromSignFile",
                                                {in("SignFileName", VT_BSTR), in("opt", VT_I4)}, VT_BSTR),
    method<&IVelmoZenq::GetContentFromSignStr>("GetContentFromSignStr", 0x6002000c, u"方法GetContentFromSignStr",
                                               {in("SignData", VT_BSTR), in("opt", VT_I4)}, VT_BSTR),
    method<&IVelmoZenq::GetCertsFromSignFile>("GetCertsFromSignFile", 0x6002000d, u"方法GetCertsFromSignFile",
                                              {in("SignFileName", VT_BSTR), in("opt", VT_I4)}, VT_DISPATCH,
                                              "ICertificates"),
    method<&IVelmoZenq::GetCertsFromSignStr>("GetCertsFromSignStr", 0x6002000e, u"方法GetCertsFromSignStr",
                                             {in("SignStr", VT_BSTR), in("opt", VT_I4)}, VT_DISPATCH,
                                             "ICertificates"),
    method<&IVelmoZenq::VerifySignatureEx>("VerifySignatureEx", 0x6002000f, u"方法VerifySignatureEx",
                                           {in("ContentData", VT_BSTR), in("ContentOPT", VT_I4),
                                            in("SignData", VT_BSTR), in("SignOPT", VT_I4), in("FuncOPT", VT_I4)},
                                           VT_BOOL),
    method<&IVelmoZenq::GetContentFromSignEx>("GetContentFromSignEx", 0x60020010, u"方法GetContentFromSignEx",
                                              {in("SignData", VT_BSTR), in("SignOPT", VT_I4),
                                               in("OutParam", VT_BSTR), in("OutOPT", VT_I4)},
                                              VT_BSTR),
    method<&IVelmoZenq::GetEmptyCertificates>("GetEmptyCertificates", 0x60020011, u"方法GetEmptyCertificates", {},
                                              VT_DISPATCH, "ICertificates"),
    method<&IVelmoZenq::HashData>("HashData", 0x60020012, u"方法HashData",
                                  {in("InData", VT_BSTR), in("InOPT", VT_I4), in("OutParam", VT_BSTR),
                                   in("OutOPT", VT_I4), in("Algid", VT_I4)},
                                  VT_BSTR),
};

// Identifiers are unique only within one interface: 0x60020009 is SignMessage here and
// VerifySignature on IVelmoZenq. An enumeration name is given just where the C++ parameter has
// that type, so SignFileEx names OPTION while DecryptFileEx, declared with LONG, names none.
// Defaults differ between the signing methods (4, 8 and 20), so an entry copied for a new method
// needs its own default checked. RemoveEx has no default for opt: the caller must pass 0 to keep
// the confirmation rule, and any other value skips it.
constexpr com::MemberInfo kICertificateMembers[] = {
    get<&ICertificate::get_CommonName>("CommonName", 0x60020000, u"property CN", VT_BSTR),
    get<&ICertificate::get_Subject>("Subject", 0x60020001, u"property Subject", VT_BSTR),
    get<&ICertificate::get_Issuer>("Issuer", 0x60020002, u"property Issuer", VT_BSTR),
    get<&ICertificate::get_CSP>("CSP", 0x60020003, u"property CSP", VT_BSTR),
    get<&ICertificate::get_KeyContainer>("KeyContainer", 0x60020004, u"property KeyContainer", VT_BSTR),
    get<&ICertificate::get_SerialNumber>("SerialNumber", 0x60020005, u"property SerailNumber", VT_BSTR),
    get<&ICertificate::get_ValidFrom>("ValidFrom", 0x60020006, u"property ValidFrom", VT_DATE),
    get<&ICertificate::get_ValidTo>("ValidTo", 0x60020007, u"property ValidTo", VT_DATE),
    get<&ICertificate::get_KeyUsage>("KeyUsage", 0x60020008, u"property keyUsage", VT_I4, "KEY_USAGE_TYPE"),
    method<&ICertificate::SignMessage>("SignMessage", 0x60020009, u"method SignMessage",
                                       {in("msg", VT_BSTR), opt("opt", VT_I4, 4, "OPTION")}, VT_BSTR),
    method<&ICertificate::CreateFromStream>("CreateFromStream", 0x6002000a, u"method CreateFromStream",
                                            {in("stream", VT_BSTR)}),
    method<&ICertificate::GetEncodedCert>("GetEncodedCert", 0x6002000b, u"method GetEncodedCert",
                                          {opt("enc", VT_I4, 1, "CERT_ENCODING")}, VT_BSTR),
    method<&ICertificate::Verify>("Verify", 0x6002000c, u"method Verify", {opt("checkCRL", VT_I4, 0)}, VT_I4),
    method<&ICertificate::View>("View", 0x1, u"method View"),
    method<&ICertificate::Remove>("Remove", 0x2, u"method Remove"),
    method<&ICertificate::ExportPKCS12>("ExportPKCS12", 0x3, u"method ExportPKCS12",
                                        {in("password", VT_BSTR), opt("opt", VT_I4, "PKCS12_OPTION"),
                                         opt("fileName", VT_BSTR)},
                                        VT_BSTR),
    method<&ICertificate::SignLogonData>("SignLogonData", 0x4, u"method SignLogonData",
                                         {in("msg", VT_BSTR), opt("opt", VT_I4, 8, "OPTION")}, VT_BSTR),
    method<&ICertificate::SignFile>("SignFile", 0x5, u"method SignFile",
                                    {in("fn", VT_BSTR), opt("opt", VT_I4, 20, "OPTION")}, VT_BSTR),
    method<&ICertificate::SignFileEx>("SignFileEx", 0x6, u"method SignFileEx",
                                      {in("srcFileName", VT_BSTR), in("destFileName", VT_BSTR),
                                       in("opt", VT_I4, "OPTION")},
                                      VT_BOOL),
    method<&ICertificate::SignMessageEx>("SignMessageEx", 0x7, u"method SignMessageEx",
                                         {in("msg", VT_BSTR), opt("opt", VT_I4, 4, "OPTION"),
                                          opt_bool("bFlag", false)},
                                         VT_BSTR),
    method<&ICertificate::RemoveEx>("RemoveEx", 0x8, u"方法RemoveEx", {in("opt", VT_I4)}),
    method<&ICertificate::DecryptFileEx>("DecryptFileEx", 0x9, u"方法DecryptFileEx",
                                         {in("srcFileName", VT_BSTR), in("destFileName", VT_BSTR), in("opt", VT_I4)},
                                         VT_BOOL),
    method<&ICertificate::DecryptMessage>("DecryptMessage", 0xa, u"方法DecryptMessage",
                                          {in("p7msg", VT_BSTR), in("opt", VT_I4)}, VT_BSTR),
};

// DISPID_VALUE and DISPID_NEWENUM are the identifiers automation reserves for the default member
// and the enumerator. They are what lets a script index the collection object directly or loop
// over it with for-each, so neither may be swapped for an ordinary number. Item is a property that
// takes an argument; the nullptr before its parameter list fills the place of an interface name,
// which a VT_VARIANT result does not have.
constexpr com::MemberInfo kICollectionMembers[] = {
    get<&ICollection::get_Item>("Item", DISPID_VALUE, u"property Item", VT_VARIANT, nullptr, {in("idx", VT_I4)}),
    get<&ICollection::get__NewEnum>("_NewEnum", DISPID_NEWENUM, u"property _NewEnum", VT_UNKNOWN),
    get<&ICollection::get_Count>("Count", 0x60020002, u"property Count", VT_I4),
};

// Holds just the members this interface adds; Item, _NewEnum and Count come from the base record.
// The 0x6003 prefix, against 0x6002 elsewhere, matches the automation numbering scheme, in which
// those bits give the depth of inheritance: this interface is one level below ICollection. Add
// declares its argument as VT_UNKNOWN, so the table itself does not say that the object must be a
// certificate.
constexpr com::MemberInfo kICertificatesMembers[] = {
    method<&ICertificates::Add>("Add", 0x60030000, u"method Add", {in("cert", VT_UNKNOWN)}),
    method<&ICertificates::Remove>("Remove", 0x60030001, u"method Remove", {in("idx", VT_I4)}),
    method<&ICertificates::EncryptMessage>("EncryptMessage", 0x60030002, u"method EncryptMessage",
                                           {in("msg", VT_BSTR), opt("opt", VT_I4, 4, "OPTION")}, VT_BSTR),
    method<&ICertificates::EncryptFileEx>("EncryptFileEx", 0x1, u"method EncryptFileEx",
                                          {in("srcFileName", VT_BSTR), in("destFileName", VT_BSTR),
                                           in("opt", VT_I4, "OPTION")},
                                          VT_BOOL),
};

// Each criterion is a get and put pair under one identifier, with the getter first as in the
// virtual method order. A new criterion needs both entries with the same number and the same
// variant type, otherwise a script would read and assign different members.
// UseLocalMachineCertStore is VT_I4 because its methods take LONG, not VARIANT_BOOL.
constexpr com::MemberInfo kICertFilterMembers[] = {
    method<&ICertFilter::Clear>("Clear", 0x60020000, u"method Clear"),
    get<&ICertFilter::get_Subject>("Subject", 0x1, u"property Subject", VT_BSTR),
    put<&ICertFilter::put_Subject>("Subject", 0x1, u"property Subject", value(VT_BSTR)),
    get<&ICertFilter::get_Issuer>("Issuer", 0x2, u"property Issuer", VT_BSTR),
    put<&ICertFilter::put_Issuer>("Issuer", 0x2, u"property Issuer", value(VT_BSTR)),
    get<&ICertFilter::get_SerialNumber>("SerialNumber", 0x3, u"property SerialNumber", VT_BSTR),
    put<&ICertFilter::put_SerialNumber>("SerialNumber", 0x3, u"property SerialNumber", value(VT_BSTR)),
    get<&ICertFilter::get_CSP>("CSP", 0x4, u"property CSP", VT_BSTR),
    put<&ICertFilter::put_CSP>("CSP", 0x4, u"property CSP", value(VT_BSTR)),
    get<&ICertFilter::get_UseLocalMachineCertStore>("UseLocalMachineCertStore", 0x5,
                                                    u"property UseLocalMachineCertStore", VT_I4),
    put<&ICertFilter::put_UseLocalMachineCertStore>("UseLocalMachineCertStore", 0x5,
                                                    u"property UseLocalMachineCertStore", value(VT_I4)),
};

// Order matters here because variable identifiers are counted from kFirstEnumConstantId:
// INPUT_BASE64 gets 0x40000000, INPUT_HEX 0x40000001 and FUNCOPT_DEFAULT, the 24th, 0x40000017.
// Inserting a constant in the middle would shift the identifiers of those after it. The values are
// the C++ constants themselves, so library and code cannot disagree.
constexpr EnumConstant kOptionConstants[] = {
    {"INPUT_BASE64", INPUT_BASE64},     {"INPUT_HEX", INPUT_HEX},
    {"OUTPUT_BASE64", OUTPUT_BASE64},   {"OUTPUT_HEX", OUTPUT_HEX},
    {"INNER_CONTENT", INNER_CONTENT},   {"PLAINTEXT_UTF8", PLAINTEXT_UTF8},
    {"MIN_CERTSTORE", MIN_CERTSTORE},   {"HTML_SHOW", HTML_SHOW},
    {"MSG_BASE64", MSG_BASE64},         {"MSG_HEX", MSG_HEX},
    {"MSG_IMAGE", MSG_IMAGE},           {"ONLY_SIGNATURE", ONLY_SIGNATURE},
    {"PARAM_FILENAME", PARAM_FILENAME}, {"PARAM_STRING", PARAM_STRING},
    {"PARAM_P7S", PARAM_P7S},           {"PARAM_P7B", PARAM_P7B},
    {"ZENQ_CALG_MASK", ZENQ_CALG_MASK}, {"ZENQ_CALG_DES", ZENQ_CALG_DES},
    {"ZENQ_CALG_3DES", ZENQ_CALG_3DES}, {"ZENQ_CALG_AES", ZENQ_CALG_AES},
    {"ZENQ_CALG_RC4", ZENQ_CALG_RC4},   {"ZENQ_CALG_SM4", ZENQ_CALG_SM4},
    {"FUNCOPT_NOALERT", FUNCOPT_NOALERT}, {"FUNCOPT_DEFAULT", FUNCOPT_DEFAULT},
};
// Values are single bits that add up: a usage of 192 is 128 + 64, digital signature and
// non-repudiation. Bit 1 of the octet has no constant here, so a value may contain a bit that none
// of these names covers.
constexpr EnumConstant kKeyUsageConstants[] = {
    {"KEY_USAGE_CRL_SIGN", KEY_USAGE_CRL_SIGN},
    {"KEY_USAGE_CERT_SIGN", KEY_USAGE_CERT_SIGN},
    {"KEY_USAGE_KEY_AGREEMENT", KEY_USAGE_KEY_AGREEMENT},
    {"KEY_USAGE_DATA_ENCIPHERMENT", KEY_USAGE_DATA_ENCIPHERMENT},
    {"KEY_USAGE_KEY_ENCIPHERMENT", KEY_USAGE_KEY_ENCIPHERMENT},
    {"KEY_USAGE_NON_REPUDIATION", KEY_USAGE_NON_REPUDIATION},
    {"KEY_USAGE_DIGITAL_SIGNATURE", KEY_USAGE_DIGITAL_SIGNATURE},
};
// These are alternatives, not bits to combine. The default of 1 in the GetEncodedCert entry is
// CERT_ENCODE_PEM, and it is written there as a plain number, so renumbering here would change
// what an omitted argument means.
constexpr EnumConstant kCertEncodingConstants[] = {
    {"CERT_ENCODE_DER", CERT_ENCODE_DER},
    {"CERT_ENCODE_PEM", CERT_ENCODE_PEM},
    {"CERT_ENCODE_BASE64", CERT_ENCODE_BASE64},
};
// Distinct bits, so a sum stays unambiguous: 5 is EXPORT_CHAIN with EXPORT_DELETE. An omitted
// option arrives as 0, which selects none of them.
constexpr EnumConstant kPkcs12OptionConstants[] = {
    {"EXPORT_CHAIN", EXPORT_CHAIN},
    {"EXPORT_DISABLE", EXPORT_DISABLE},
    {"EXPORT_DELETE", EXPORT_DELETE},
};
// The names are the same strings that the member tables quote as parameter and result types, for
// example PKCS12_OPTION in the ExportPKCS12 entry. Since the link is by text, a rename has to be
// made in both places.
constexpr EnumInfo kEnumerations[] = {
    {"OPTION", kOptionConstants},
    {"KEY_USAGE_TYPE", kKeyUsageConstants},
    {"CERT_ENCODING", kCertEncodingConstants},
    {"PKCS12_OPTION", kPkcs12OptionConstants},
};

}  // namespace

// These records stand outside the unnamed namespace because the header declares them extern. That
// earlier declaration is what gives them external linkage; a constexpr variable without it would
// be private to this translation unit. A null base means the interface derives directly from
// IDispatch.
constexpr com::InterfaceInfo kIVelmoZenqInfo{"IVelmoZenq", IID_IVelmoZenq, nullptr, kIVelmoZenqMembers,
                                             u"IVelmoZenq Interface"};
// The empty member list is deliberate: everything is found through the base pointer, and just the
// name, IID and description differ.
constexpr com::InterfaceInfo kIVelmoZenqExtInfo{"IVelmoZenqExt", IID_IVelmoZenqExt, &kIVelmoZenqInfo, {},
                                                u"IVelmoZenqExt Interface"};
// The name is also the text by which other tables refer to this interface, as in the result of
// ImportPKCS12.
constexpr com::InterfaceInfo kICertificateInfo{"ICertificate", IID_ICertificate, nullptr, kICertificateMembers,
                                               u"ICertificate Interface"};
// Has no description text, hence the nullptr, and no class uses it as its default interface. It
// serves as the base of ICertificates.
constexpr com::InterfaceInfo kICollectionInfo{"ICollection", IID_ICollection, nullptr, kICollectionMembers, nullptr};
// The base pointer mirrors the C++ inheritance. The three ICollection slots come first, so Add is
// the fourth method after those of IDispatch.
constexpr com::InterfaceInfo kICertificatesInfo{"ICertificates", IID_ICertificates, &kICollectionInfo,
                                                kICertificatesMembers, u"ICertificates Interface"};
constexpr com::InterfaceInfo kICertFilterInfo{"ICertFilter", IID_ICertFilter, nullptr, kICertFilterMembers,
                                              u"ICertFilter Interface"};

namespace {

// Each class pairs its CLSID with the record of its default interface. VelmoZenqExt offers the
// same members as VelmoZenq, but under its own CLSID and interface identifier.
constexpr CoClassInfo kClasses[] = {
    {"VelmoZenq", CLSID_VelmoZenq, &kIVelmoZenqInfo, u"VelmoZenq Class"},
    {"VelmoZenqExt", CLSID_VelmoZenqExt, &kIVelmoZenqExtInfo, u"VelmoZenqExt Class"},
    {"Certificate", CLSID_Certificate, &kICertificateInfo, u"Certificate Class"},
    {"Certificates", CLSID_Certificates, &kICertificatesInfo, u"Certificates Class"},
    {"CertFilter", CLSID_CertFilter, &kICertFilterInfo, u"CertFilter Class"},
};
// Includes ICollection, which no class names directly. Bases stand before the interfaces that
// extend them.
constexpr const com::InterfaceInfo* kInterfaces[] = {
    &kIVelmoZenqInfo, &kIVelmoZenqExtInfo, &kICertificateInfo,
    &kICollectionInfo, &kICertificatesInfo, &kICertFilterInfo,
};
// The 2.0 is part of the description text; the library's version is given by the separate major
// and minor constants.
constexpr TypeLibraryInfo kZenqLib{"ZenqLib",       LIBID_ZenqLib, kZenqLibMajorVersion, kZenqLibMinorVersion,
                                   kZenqLibLocale,  u"VelmoZenq 2.0 Type Library",
                                   kClasses,        kInterfaces,   kEnumerations};

}  // namespace

// The reference stays valid for the whole run. The object is constant-initialised, so it can be
// used even from the initialisers of other static objects.
const TypeLibraryInfo& ZenqTypeLibrary() { return kZenqLib; }
