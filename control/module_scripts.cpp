// The module's registration scripts, carried as data in the module's own
// section (.zenq_registry) beside its version block.
#include <string_view>

#include "control/module.h"

namespace {

// One row of the lookup table further down. A row only borrows its script: the text is a static
// array, so copying a row copies a pointer and nothing has to be freed.
struct RegistryResource {
  // The lookup key, which has to be unique because the first match wins. Numbers may have gaps:
  // 102 and 105 have no row.
  int id;
  // Not compared by ModuleRegistryScript, so two rows that differ only in language could not be
  // told apart and the earlier one would be returned.
  WORD language;
  // Must be zero-terminated, since the lookup finds the length by scanning. The raw string
  // literals supply the terminator; a zero byte inside a script would end it early.
  const char* text;
};

// Places an array in the named section, and gnu::used makes the compiler emit it even when no code
// refers to it. The const matters: GCC reports a section type conflict when writable and read-only
// variables share a section. The macro is undefined after the last script, so a new script has to
// be added above that point.
#define ZENQ_REGISTRY_SCRIPT [[gnu::section(".zenq_registry"), gnu::used]] const char

// control
ZENQ_REGISTRY_SCRIPT kScript101[] = R"(HKCR
{
	MirtZenq.MirtZenq.1 = s 'MirtZenq Class'
	{
		CLSID = s '{C100BC41-479B-48D1-B670-E3B3EC89C540}'
	}
	MirtZenq.MirtZenq = s 'MirtZenq Class'
	{
		CLSID = s '{C100BC41-479B-48D1-B670-E3B3EC89C540}'
		CurVer = s 'MirtZenq.MirtZenq.1'
	}
	NoRemove CLSID
	{
		ForceRemove {C100BC41-479B-48D1-B670-E3B3EC89C540} = s 'MirtZenq Class'
		{
			ProgID = s 'MirtZenq.MirtZenq.1'
			VersionIndependentProgID = s 'MirtZenq.MirtZenq'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

// extended control
ZENQ_REGISTRY_SCRIPT kScript109[] = R"(HKCR
{
	MirtZenq.MirtZenqExt.1 = s 'MirtZenqExt Class'
	{
		CLSID = s '{E65426A3-16B9-4EE8-B245-C5D675C20BAC}'
	}
	MirtZenq.MirtZenqExt = s 'MirtZenqExt Class'
	{
		CLSID = s '{E65426A3-16B9-4EE8-B245-C5D675C20BAC}'
		CurVer = s 'MirtZenq.MirtZenqExt.1'
	}
	NoRemove CLSID
	{
		ForceRemove {E65426A3-16B9-4EE8-B245-C5D675C20BAC} = s 'MirtZenqExt Class'
		{
			ProgID = s 'MirtZenq.MirtZenqExt.1'
			VersionIndependentProgID = s 'MirtZenq.MirtZenqExt'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

// certificate
ZENQ_REGISTRY_SCRIPT kScript103[] = R"(HKCR
{
	MirtZenq.Certificate.1 = s 'Certificate Class'
	{
		CLSID = s '{EC23A048-70F4-45E2-BB33-847737C6C3ED}'
	}
	MirtZenq.Certificate = s 'Certificate Class'
	{
		CLSID = s '{EC23A048-70F4-45E2-BB33-847737C6C3ED}'
		CurVer = s 'MirtZenq.Certificate.1'
	}
	NoRemove CLSID
	{
		ForceRemove {EC23A048-70F4-45E2-BB33-847737C6C3ED} = s 'Certificate Class'
		{
			ProgID = s 'MirtZenq.Certificate.1'
			VersionIndependentProgID = s 'MirtZenq.Certificate'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

// collection
ZENQ_REGISTRY_SCRIPT kScript104[] = R"(HKCR
{
	MirtZenq.Certificates.1 = s 'Certificates Class'
	{
		CLSID = s '{2A02029B-87AA-4B64-9B18-F56B42B5B6F1}'
	}
	MirtZenq.Certificates = s 'Certificates Class'
	{
		CLSID = s '{2A02029B-87AA-4B64-9B18-F56B42B5B6F1}'
		CurVer = s 'MirtZenq.Certificates.1'
	}
	NoRemove CLSID
	{
		ForceRemove {2A02029B-87AA-4B64-9B18-F56B42B5B6F1} = s 'Certificates Class'
		{
			ProgID = s 'MirtZenq.Certificates.1'
			VersionIndependentProgID = s 'MirtZenq.Certificates'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

// filter
ZENQ_REGISTRY_SCRIPT kScript107[] = R"(HKCR
{
	MirtZenq.CertFilter.1 = s 'CertFilter Class'
	{
		CLSID = s '{FC1ADB60-62D4-4412-896F-7AC75A9096F0}'
	}
	MirtZenq.CertFilter = s 'CertFilter Class'
	{
		CLSID = s '{FC1ADB60-62D4-4412-896F-7AC75A9096F0}'
		CurVer = s 'MirtZenq.CertFilter.1'
	}
	NoRemove CLSID
	{
		ForceRemove {FC1ADB60-62D4-4412-896F-7AC75A9096F0} = s 'CertFilter Class'
		{
			ProgID = s 'MirtZenq.CertFilter.1'
			VersionIndependentProgID = s 'MirtZenq.CertFilter'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

// A class the module does not have; no class table entry runs this script.
ZENQ_REGISTRY_SCRIPT kScript106[] = R"(HKCR
{
	MirtZenq.ObjectCollectionEnum.1 = s 'ObjectCollectionEnum Class'
	{
		CLSID = s '{6977329F-62CD-409E-B646-331F91B417AB}'
	}
	MirtZenq.ObjectCollectionEnum = s 'ObjectCollectionEnum Class'
	{
		CLSID = s '{6977329F-62CD-409E-B646-331F91B417AB}'
	}
	NoRemove CLSID
	{
		ForceRemove {6977329F-62CD-409E-B646-331F91B417AB} = s 'ObjectCollectionEnum Class'
		{
			ProgID = s 'MirtZenq.ObjectCollectionEnum.1'
			VersionIndependentProgID = s 'MirtZenq.ObjectCollectionEnum'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'both'
			}
		}
	}
}
)";

// A class the module does not have; no class table entry runs this script.
ZENQ_REGISTRY_SCRIPT kScript203[] = R"(HKCR
{
	MirtZenq.CertStore.1 = s 'CertStore Class'
	{
		CLSID = s '{FA8331D2-59D6-445E-9549-70229BE5F9A5}'
	}
	MirtZenq.CertStore = s 'CertStore Class'
	{
		CLSID = s '{FA8331D2-59D6-445E-9549-70229BE5F9A5}'
		CurVer = s 'MirtZenq.CertStore.1'
	}
	NoRemove CLSID
	{
		ForceRemove {FA8331D2-59D6-445E-9549-70229BE5F9A5} = s 'CertStore Class'
		{
			ProgID = s 'MirtZenq.CertStore.1'
			VersionIndependentProgID = s 'MirtZenq.CertStore'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{DDC6BF1E-CB3F-4C6F-88F1-14DD979E9AC2}'
		}
	}
}
)";

#undef ZENQ_REGISTRY_SCRIPT

// Makes the scripts reachable by number. An array without a row here would still sit in the
// section, but the lookup would not find it. Rows ascend while the arrays stand in another order
// (109 comes second); the linear search depends on neither. 106 and 203 have rows too, so they can
// be fetched like the others.
constexpr RegistryResource kResources[] = {
    {101, kRegistryLanguage, kScript101}, {103, kRegistryLanguage, kScript103}, {104, kRegistryLanguage, kScript104},
    {106, kRegistryLanguage, kScript106}, {107, kRegistryLanguage, kScript107}, {109, kRegistryLanguage, kScript109},
    {203, kRegistryLanguage, kScript203},
};

}  // namespace

// Scans the rows in order and returns a view of the matching script, without its terminator. The
// view points at static data, so it stays valid after the call and must not be freed. For 104 the
// scan passes 101 and 103 and stops at the third row; for 105 it runs off the end.
std::optional<std::string_view> ModuleRegistryScript(int resource) {
  for (const RegistryResource& r : kResources)
    if (r.id == resource) return std::string_view(r.text);
  // An unknown number gives no value instead of an empty view, so a caller has to test the result
  // before using the text.
  return std::nullopt;
}
