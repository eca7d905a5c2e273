/*
 * Holds one constant table that ties each class identifier to its names, threading model, creator
 * and scripts, and offers it in three ways: as a span, through creation by programmatic
 * identifier, and as entries for an in-memory class registry. The three work on the same array, so
 * a new row reaches them together. Direct creation calls the row's own creator, while registration
 * hands over GetZenqClassObject as the server.
 */
#include "control/class_table.h"

#include "certs/cert_filter.h"
#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/guids.h"
#include "control/zenq_control.h"
#include "platform/ascii_case.h"
#include "platform/com/class_factory.h"

namespace {

// The registration scripts each entry runs (resource numbers): the two
// control entries share theirs.
constexpr int kControlScripts[] = {101, 109};
constexpr int kCertificateScripts[] = {103};
constexpr int kCollectionScripts[] = {104};
constexpr int kFilterScripts[] = {107};

// A row's scripts field is a span that only points at one of the arrays above, so those arrays
// need static storage for the row to stay valid.
constexpr ZenqClass kClasses[] = {
    {CLSID_VelmoZenq, u"MirtZenq.MirtZenq.1", u"MirtZenq.MirtZenq", u"MirtZenq Class", u"Apartment",
     &com::creator_of<CVelmoZenq>, kControlScripts},
    {CLSID_Certificate, u"MirtZenq.Certificate.1", u"MirtZenq.Certificate", u"Certificate Class", u"Apartment",
     &com::creator_of<CCertificate>, kCertificateScripts},
    {CLSID_Certificates, u"MirtZenq.Certificates.1", u"MirtZenq.Certificates", u"Certificates Class", u"Apartment",
     &com::creator_of<CCertificates>, kCollectionScripts},
    {CLSID_CertFilter, u"MirtZenq.CertFilter.1", u"MirtZenq.CertFilter", u"CertFilter Class", u"Apartment",
     &com::creator_of<CCertFilter>, kFilterScripts},
    {CLSID_VelmoZenqExt, u"MirtZenq.MirtZenqExt.1", u"MirtZenq.MirtZenqExt", u"MirtZenqExt Class", u"Apartment",
     &com::creator_of<CVelmoZenq>, kControlScripts},
};

}  // namespace

std::span<const ZenqClass> ZenqClassTable() { return kClasses; }

HRESULT CreateZenqObject(std::u16string_view prog_id, IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const ZenqClass& c : kClasses) {
    if (!zenq::ascii::equal_ignore_case(prog_id, c.prog_id) &&
        !zenq::ascii::equal_ignore_case(prog_id, c.version_independent_prog_id))
      continue;
    // Under COM aggregation the outer object must first obtain the inner object's own IUnknown, so
    // another interface is refused. The test follows the name match, so an unknown name yields
    // CO_E_CLASSSTRING whatever the interface.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return c.create(outer, iid, out);
  }
  return CO_E_CLASSSTRING;
}

HRESULT RegisterZenqClasses(com::ClassRegistry& registry) {
  for (const ZenqClass& c : kClasses) {
    com::ClassEntry e;
    e.clsid = c.clsid;
    e.prog_id = c.prog_id;
    e.version_independent_prog_id = c.version_independent_prog_id;
    e.description = c.description;
    e.threading_model = c.threading_model;
    e.get_class_object = &GetZenqClassObject;
    HRESULT hr = registry.register_class(e);
    // Stops at the first failure; classes entered before it are not withdrawn here.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
