// The classes the module creates, with their identifiers, descriptions and
// creators, in the module's order: VelmoZenq, Certificate, Certificates,
// CertFilter, VelmoZenqExt. VelmoZenq and VelmoZenqExt make the same control.
#pragma once

#include <span>
#include <string_view>

#include "platform/com/registry.h"

struct ZenqClass {
  CLSID clsid;
  const char16_t* prog_id;                      // versioned, e.g. "MirtZenq.Certificate.1"
  const char16_t* version_independent_prog_id;  // e.g. "MirtZenq.Certificate"
  const char16_t* description;                  // e.g. "Certificate Class"
  const char16_t* threading_model;              // "Apartment"
  // Plain when outer is null, aggregated otherwise (then iid must be IUnknown).
  HRESULT (*create)(IUnknown* outer, REFIID iid, void** out);
  // The registration scripts the entry's registration routine runs, in
  // order (resource numbers, control/module.h).
  std::span<const int> scripts;
};

std::span<const ZenqClass> ZenqClassTable();

// The class object (IClassFactory) of a class of the table, made on the
// first request and kept until the module unloads (DllGetClassObject);
// CLASS_E_CLASSNOTAVAILABLE for any other identifier.
HRESULT GetZenqClassObject(REFCLSID clsid, REFIID iid, void** out);

// Creates an object by programmatic identifier (versioned or not, any letter
// case) straight from the class table; CO_E_CLASSSTRING for an identifier
// that is not in it.
HRESULT CreateZenqObject(std::u16string_view prog_id, IUnknown* outer, REFIID iid, void** out);

// Enters every class of the table into an in-memory class registry, with
// GetZenqClassObject as its server, so that identifiers resolve through
// ProgIDFromCLSID, CLSIDFromProgID and CoCreateInstance without the
// registry's databases (tests that create objects in process). Hosts go
// through the module's registration instead (DllRegisterServer).
HRESULT RegisterZenqClasses(com::ClassRegistry& registry);
