#include "control/class_table.h"

#include "certs/cert_filter.h"
#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/guids.h"
#include "control/zenq_control.h"
#include "platform/com/class_factory.h"

namespace {

constexpr ZenqClass kClasses[] = {
    {CLSID_VelmoZenq, u"MirtZenq.MirtZenq.1", u"MirtZenq.MirtZenq", u"MirtZenq Class", u"Apartment",
     &com::creator_of<CVelmoZenq>},
    {CLSID_Certificate, u"MirtZenq.Certificate.1", u"MirtZenq.Certificate", u"Certificate Class", u"Apartment",
     &com::creator_of<CCertificate>},
    {CLSID_Certificates, u"MirtZenq.Certificates.1", u"MirtZenq.Certificates", u"Certificates Class", u"Apartment",
     &com::creator_of<CCertificates>},
    {CLSID_CertFilter, u"MirtZenq.CertFilter.1", u"MirtZenq.CertFilter", u"CertFilter Class", u"Apartment",
     &com::creator_of<CCertFilter>},
    {CLSID_VelmoZenqExt, u"MirtZenq.MirtZenqExt.1", u"MirtZenq.MirtZenqExt", u"MirtZenqExt Class", u"Apartment",
     &com::creator_of<CVelmoZenq>},
};

bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::span<const ZenqClass> ZenqClassTable() { return kClasses; }

HRESULT GetZenqClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const ZenqClass& c : kClasses) {
    if (c.clsid != clsid) continue;
    com::Ptr<com::ClassFactory> factory = com::make_object<com::ClassFactory>(c.create);
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(iid, out);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CreateZenqObject(std::u16string_view prog_id, IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const ZenqClass& c : kClasses) {
    if (!same_name(prog_id, c.prog_id) && !same_name(prog_id, c.version_independent_prog_id)) continue;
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
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
