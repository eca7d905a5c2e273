// The fixed identifiers of the type library ZenqLib, its classes and its
// interfaces. They are registered and recorded in error records; pages and
// registrations rely on them never changing.
#pragma once

#include "platform/com/guid.h"

// The type library ZenqLib, version 1.0, locale 1033.
inline constexpr GUID LIBID_ZenqLib = com::make_guid("DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2");
inline constexpr WORD kZenqLibMajorVersion = 1;
inline constexpr WORD kZenqLibMinorVersion = 0;
inline constexpr DWORD kZenqLibLocale = 1033;

// Classes.
inline constexpr CLSID CLSID_VelmoZenq = com::make_guid("C100BC41-479B-48D1-B670-E3B3EC89C540");
inline constexpr CLSID CLSID_VelmoZenqExt = com::make_guid("E65426A3-16B9-4EE8-B245-C5D675C20BAC");
inline constexpr CLSID CLSID_Certificate = com::make_guid("EC23A048-70F4-45E2-BB33-847737C6C3ED");
inline constexpr CLSID CLSID_Certificates = com::make_guid("2A02029B-87AA-4B64-9B18-F56B42B5B6F1");
inline constexpr CLSID CLSID_CertFilter = com::make_guid("FC1ADB60-62D4-4412-896F-7AC75A9096F0");
// Named by registration scripts the module carries but never runs; no
// class of the module answers them.
inline constexpr CLSID CLSID_ObjectCollectionEnum = com::make_guid("6977329F-62CD-409E-B646-331F91B417AB");
inline constexpr CLSID CLSID_CertStore = com::make_guid("FA8331D2-59D6-445E-9549-70229BE5F9A5");

// Interfaces.
inline constexpr IID IID_IVelmoZenq = com::make_guid("11B5DF4B-9454-4876-9584-953E960409EC");
inline constexpr IID IID_IVelmoZenqExt = com::make_guid("7969BFBF-5109-4A78-A7E7-B1CB0EC4A6C8");
inline constexpr IID IID_ICertificate = com::make_guid("C556B449-24C6-43B1-A22F-E554AB693AAC");
inline constexpr IID IID_ICollection = com::make_guid("6190B02A-6540-4C5B-BD88-3A81B63CDCD8");
inline constexpr IID IID_ICertificates = com::make_guid("B01F5A7C-34AC-40CA-BE4E-16E475BB53D0");
inline constexpr IID IID_ICertFilter = com::make_guid("41589C6D-CD0C-4D87-97D1-F01E6398DEE3");
