// Certificate and CRL contexts: creation, reference counts, properties,
// comparisons, key usage.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/crypt/certs.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"

using namespace zenq::crypt;

namespace {

// Sets the error and yields FALSE in one expression, so a failing path can simply return it.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

constexpr std::size_t kMaxNameChars = 32767;
constexpr DWORD kMaxPropertyBytes = 16u << 20;

// The size protocol of property reads.
BOOL copy_out(const void* src, DWORD n, void* pvData, DWORD* pcbData) {
  // A null buffer asks for the size alone and succeeds whatever pcbData held before. pcbData
  // itself must not be null; the caller checks that.
  if (!pvData) {
    *pcbData = n;
    return TRUE;
  }
  // Nothing is written to a buffer that is too small, but the needed size is reported for a retry:
  // with a 20-byte digest and a 16-byte buffer, pcbData becomes 20 and the error is
  // ERROR_MORE_DATA.
  if (*pcbData < n) {
    *pcbData = n;
    return fail(ERROR_MORE_DATA);
  }
  if (n) std::memcpy(pvData, src, n);
  *pcbData = n;
  return TRUE;
}

// Rounds up to a multiple of a, which must not be zero: align_up(13, 8) is 20 / 8 * 8 = 16, and
// align_up(16, 8) stays 16.
std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// A context for encoded bytes that decode, in a store of its own which goes
// with it.
template <class Context, class Decode, class Append>
Context standalone_context(DWORD encoding, const BYTE* encoded, DWORD size, Decode&& decode, Append&& append) {
  try {
    DWORD err = 0;
    // Decoding comes before the store is created, so input that does not decode leaves no store
    // behind.
    auto data = decode_encoded(encoding, encoded, size, decode, &err);
    if (!data) {
      SetLastError(err);
      return nullptr;
    }
    Store* s = new_memory_store();
    std::lock_guard lock(s->mu);
    return hand_out(append(s, std::move(data)));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

template <class Context>
Context duplicate_context(Context ctx) {
  auto* e = entry_of(ctx);
  if (!e) return nullptr;
  // No new entry is made: the same one is handed out again, so a property set through one context
  // shows through the other.
  std::lock_guard lock(e->store->mu);
  return hand_out(e);
}

template <class Context>
BOOL free_context(Context ctx) {
  // Freeing null succeeds, so cleanup code need not test for it. A context that entry_of does not
  // resolve is an error.
  if (!ctx) return TRUE;
  auto* e = entry_of(ctx);
  if (!e) return fail(static_cast<DWORD>(E_INVALIDARG));
  release(e);
  return TRUE;
}

// CRYPT_KEY_PROV_INFO followed by its parameter array, the parameters' bytes
// and the two strings, every pointer into the same block.
Bytes flatten_key_prov(const KeyProvInfo& k, std::size_t* offset_params) {
  std::size_t off = align_up(sizeof(CRYPT_KEY_PROV_INFO), alignof(CRYPT_KEY_PROV_PARAM));
  *offset_params = off;
  off += k.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
  std::vector<std::size_t> data_at;
  for (const auto& p : k.params) {
    data_at.push_back(off);
    off += p.data.size();
  }
  // Parameter data may end at an odd offset, while the names need WCHAR alignment: data ending at
  // 123 puts the container name at 124. The provider name needs no extra step, since whole WCHARs
  // keep the alignment.
  off = align_up(off, alignof(WCHAR));
  std::size_t container_at = off;
  off += (k.container.size() + 1) * sizeof(WCHAR);
  std::size_t provider_at = off;
  off += (k.provider.size() + 1) * sizeof(WCHAR);
  // The zero fill supplies the terminators of both names, which the copies below leave out.
  Bytes b(off, 0);
  std::memcpy(b.data() + container_at, k.container.data(), k.container.size() * sizeof(WCHAR));
  std::memcpy(b.data() + provider_at, k.provider.data(), k.provider.size() * sizeof(WCHAR));
  for (std::size_t i = 0; i < k.params.size(); ++i)
    if (!k.params[i].data.empty()) std::memcpy(b.data() + data_at[i], k.params[i].data.data(), k.params[i].data.size());
  // Offsets for now; turned into pointers once the block has its final place.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = reinterpret_cast<LPWSTR>(container_at);
  info.pwszProvName = reinterpret_cast<LPWSTR>(provider_at);
  info.dwProvType = k.prov_type;
  info.dwFlags = k.flags;
  info.cProvParam = static_cast<DWORD>(k.params.size());
  info.rgProvParam = k.params.empty() ? nullptr : reinterpret_cast<PCRYPT_KEY_PROV_PARAM>(*offset_params);
  info.dwKeySpec = k.key_spec;
  std::memcpy(b.data(), &info, sizeof info);
  for (std::size_t i = 0; i < k.params.size(); ++i) {
    CRYPT_KEY_PROV_PARAM p{};
    p.dwParam = k.params[i].param;
    p.dwFlags = k.params[i].flags;
    p.cbData = static_cast<DWORD>(k.params[i].data.size());
    // An empty parameter still gets an offset here; place_key_prov turns it into a null pointer by
    // looking at cbData.
    p.pbData = reinterpret_cast<BYTE*>(data_at[i]);
    std::memcpy(b.data() + *offset_params + i * sizeof p, &p, sizeof p);
  }
  return b;
}

// Writes the flattened block into the caller's buffer, pointers relocated.
void place_key_prov(const Bytes& flat, std::size_t offset_params, BYTE* dst) {
  // dst must have room for flat.size() bytes. The result holds absolute addresses into dst, so it
  // is valid only where it was written and cannot be moved by copying its bytes.
  std::memcpy(dst, flat.data(), flat.size());
  auto base = reinterpret_cast<std::uintptr_t>(dst);
  CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, dst, sizeof info);
  info.pwszContainerName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<std::uintptr_t>(info.pwszContainerName));
  info.pwszProvName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<std::uintptr_t>(info.pwszProvName));
  // Without parameters rgProvParam stays null, as flatten_key_prov left it; adding base would turn
  // it into a non-null pointer.
  if (info.cProvParam) {
    info.rgProvParam = reinterpret_cast<PCRYPT_KEY_PROV_PARAM>(base + offset_params);
    for (DWORD i = 0; i < info.cProvParam; ++i) {
      CRYPT_KEY_PROV_PARAM p;
      std::memcpy(&p, dst + offset_params + i * sizeof p, sizeof p);
      p.pbData = p.cbData ? reinterpret_cast<BYTE*>(base + reinterpret_cast<std::uintptr_t>(p.pbData)) : nullptr;
      std::memcpy(dst + offset_params + i * sizeof p, &p, sizeof p);
    }
  }
  std::memcpy(dst, &info, sizeof info);
}

bool read_wide(LPCWSTR s, std::u16string* out) {
  out->clear();
  if (!s) return true;
  std::size_t n = 0;
  // The cap bounds the scan when no terminator turns up: a name of 32767 units passes, one unit
  // more is refused.
  while (s[n]) {
    if (++n > kMaxNameChars) return false;
  }
  out->assign(s, n);
  // Text without a strict UTF-8 form, such as an unpaired surrogate, is refused before it can
  // become part of a property.
  return zenq::utf::utf16_to_utf8_strict(*out).has_value();
}

bool read_key_prov_arg(const CRYPT_KEY_PROV_INFO* in, KeyProvInfo* out) {
  // A null name is read as an empty one. On failure out may be half filled, so the caller must
  // discard it.
  if (!read_wide(in->pwszContainerName, &out->container) || !read_wide(in->pwszProvName, &out->provider))
    return false;
  out->prov_type = in->dwProvType;
  out->flags = in->dwFlags;
  out->key_spec = in->dwKeySpec;
  out->params.clear();
  if (in->cProvParam) {
    if (!in->rgProvParam || in->cProvParam > 256) return false;
    for (DWORD i = 0; i < in->cProvParam; ++i) {
      const CRYPT_KEY_PROV_PARAM& p = in->rgProvParam[i];
      // With at most 256 parameters of 65536 bytes each, the data copied here stays within 16 MiB.
      if (p.cbData > 65536 || (p.cbData && !p.pbData)) return false;
      KeyProvParam kp;
      kp.param = p.dwParam;
      kp.flags = p.dwFlags;
      if (p.cbData) kp.data.assign(p.pbData, p.pbData + p.cbData);
      out->params.push_back(std::move(kp));
    }
  }
  return true;
}

// Strips the sign octets that do not change an integer's value (the blob is
// least significant first, so they sit at the end).
std::span<const BYTE> significant(const CRYPT_INTEGER_BLOB* b) {
  std::size_t n = b->pbData ? b->cbData : 0;
  if (n == 0) return {};
  const BYTE* p = b->pbData;
  // The last octet carries the sign. A pad octet is dropped only while the one before it has the
  // same sign bit: 05 00 00 shrinks to 05 and FF FF to FF, but 80 00 stays, because 80 alone would
  // read as negative.
  bool negative = p[n - 1] & 0x80;
  BYTE pad = negative ? 0xFF : 0x00;
  while (n > 1 && p[n - 1] == pad && ((p[n - 2] & 0x80) != 0) == negative) --n;
  return {p, n};
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificate contexts

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  return standalone_context<PCCERT_CONTEXT>(dwCertEncodingType, pbCertEncoded, cbCertEncoded, decode_certificate,
                                            append_cert);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) { return duplicate_context(pCertContext); }

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) { return free_context(pCertContext); }

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  CertEntry* e = cert_entry_of(pCertContext);
  if (!e || !pcbData) return fail(static_cast<DWORD>(E_INVALIDARG));
  try {
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) return copy_out(e->data->sha1.data(), 20, pvData, pcbData);
    if (dwPropId == CERT_MD5_HASH_PROP_ID) {
      unsigned char h[16];
      unsigned int n = 0;
      EVP_Digest(e->data->encoded.data(), e->data->encoded.size(), h, &n, EVP_md5(), nullptr);
      return copy_out(h, 16, pvData, pcbData);
    }
    // The properties read from here on can be replaced by a setter on another thread, so the lock
    // is held until they are copied out.
    std::lock_guard lock(e->store->mu);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      if (!e->props.key_prov) return fail(CRYPT_E_NOT_FOUND);
      std::size_t params_at = 0;
      // Flattened even for a size query, because the size depends on the names and parameters.
      // copy_out does not fit here, as the pointers must be relocated into the caller's buffer.
      Bytes flat = flatten_key_prov(*e->props.key_prov, &params_at);
      DWORD n = static_cast<DWORD>(flat.size());
      if (!pvData) {
        *pcbData = n;
        return TRUE;
      }
      if (*pcbData < n) {
        *pcbData = n;
        return fail(ERROR_MORE_DATA);
      }
      place_key_prov(flat, params_at, static_cast<BYTE*>(pvData));
      *pcbData = n;
      return TRUE;
    }
    auto it = e->props.blobs.find(dwPropId);
    if (it == e->props.blobs.end()) {
      // A key specification set on its own wins; this fallback takes it from the key provider
      // information.
      if (dwPropId == CERT_KEY_SPEC_PROP_ID && e->props.key_prov) {
        DWORD spec = e->props.key_prov->key_spec;
        return copy_out(&spec, sizeof spec, pvData, pcbData);
      }
      return fail(CRYPT_E_NOT_FOUND);
    }
    return copy_out(it->second.data(), static_cast<DWORD>(it->second.size()), pvData, pcbData);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  // The argument is first copied into owned values, then applied to a copy of the properties under
  // the store's lock, and written to the database where it must persist. Null pvData removes the
  // property.
  CertEntry* e = cert_entry_of(pCertContext);
  if (!e) return fail(static_cast<DWORD>(E_INVALIDARG));
  // Digests follow from the encoding; handle properties are not kept here.
  if (dwPropId == 0 || dwPropId > CERT_LAST_USER_PROP_ID || dwPropId == CERT_SHA1_HASH_PROP_ID ||
      dwPropId == CERT_MD5_HASH_PROP_ID || dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID ||
      dwPropId == CERT_KEY_CONTEXT_PROP_ID)
    return fail(static_cast<DWORD>(E_INVALIDARG));
  try {
    std::optional<KeyProvInfo> key_prov;
    Bytes value;
    if (pvData) {
      if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        KeyProvInfo k;
        if (!read_key_prov_arg(static_cast<const CRYPT_KEY_PROV_INFO*>(pvData), &k))
          return fail(static_cast<DWORD>(E_INVALIDARG));
        key_prov = std::move(k);
      } else if (dwPropId == CERT_KEY_SPEC_PROP_ID) {
        // For this property pvData points at a plain DWORD, not at a blob.
        DWORD spec;
        std::memcpy(&spec, pvData, sizeof spec);
        value.resize(sizeof spec);
        std::memcpy(value.data(), &spec, sizeof spec);
      } else {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
        if (blob->cbData > kMaxPropertyBytes || (blob->cbData && !blob->pbData))
          return fail(static_cast<DWORD>(E_INVALIDARG));
        if (blob->cbData) value.assign(blob->pbData, blob->pbData + blob->cbData);
      }
    }
    const bool persist = !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG);
    Store* s = e->store;
    std::lock_guard lock(s->mu);
    // Editing a copy makes the change all or nothing: if the store is read-only or the database
    // write throws, e->props still holds the old values.
    Properties next = e->props;
    // With null pvData key_prov is empty, so this one assignment both sets and removes.
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) next.key_prov = key_prov;
    else if (pvData) next.blobs[dwPropId] = value;
    else next.blobs.erase(dwPropId);
    // A later persistent set, or a removal, takes the session-only mark off again.
    if (pvData && !persist) next.transient[dwPropId] = true;
    else next.transient.erase(dwPropId);
    // A property set for this session only leaves the stored one alone.
    if (s->persistent() && e->row && !e->deleted && persist) {
      if (s->read_only) return fail(ERROR_ACCESS_DENIED);
      db_put_property(s, e->row, dwPropId, next);
    }
    e->props = std::move(next);
    return TRUE;
  } catch (const zenq::db::DatabaseError& x) {
    return fail(x.sqlite_code() == 12 /* SQLITE_NOTFOUND */ ? CRYPT_E_NOT_FOUND : x.platform_error());
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
  CertEntry* e = cert_entry_of(pCertContext);
  if (!e) return 0;
  std::lock_guard lock(e->store->mu);
  // Merges the key provider information and the blobs into one ascending order. Callers start with
  // 0 and pass each result back in until 0 returns: with key provider information (id 2) and blobs
  // 6 and 11, the results are 2, 6, 11 and 0.
  DWORD next = 0;
  if (e->props.key_prov && CERT_KEY_PROV_INFO_PROP_ID > dwPropId) next = CERT_KEY_PROV_INFO_PROP_ID;
  auto it = e->props.blobs.upper_bound(dwPropId);
  if (it != e->props.blobs.end() && (next == 0 || it->first < next)) next = it->first;
  return next;
}

// ---------------------------------------------------------------------------
// Comparisons

BOOL CertCompareIntegerBlob(const CRYPT_INTEGER_BLOB* pInt1, const CRYPT_INTEGER_BLOB* pInt2) {
  if (!pInt1 || !pInt2) return FALSE;
  // Comparing the stripped forms lets blobs of different length match when they mean the same
  // number: 05 00 equals 05.
  auto a = significant(pInt1);
  auto b = significant(pInt2);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

BOOL CertCompareCertificateName(DWORD, const CERT_NAME_BLOB* pCertName1, const CERT_NAME_BLOB* pCertName2) {
  if (!pCertName1 || !pCertName2) return FALSE;
  // Names are compared as encoded bytes, so the same name in another letter case or string type
  // does not match. Equal lengths are checked first to keep memcmp in bounds.
  return pCertName1->cbData == pCertName2->cbData &&
         (pCertName1->cbData == 0 || std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0);
}

BOOL CertCompareCertificate(DWORD dwCertEncodingType, const CERT_INFO* pCertId1, const CERT_INFO* pCertId2) {
  if (!pCertId1 || !pCertId2) return FALSE;
  // Issuer and serial number together identify a certificate, so the other fields are not looked
  // at.
  return CertCompareCertificateName(dwCertEncodingType, &pCertId1->Issuer, &pCertId2->Issuer) &&
         CertCompareIntegerBlob(&pCertId1->SerialNumber, &pCertId2->SerialNumber);
}

BOOL CertComparePublicKeyInfo(DWORD, const CERT_PUBLIC_KEY_INFO* a, const CERT_PUBLIC_KEY_INFO* b) {
  if (!a || !b) return FALSE;
  const char* oa = a->Algorithm.pszObjId ? a->Algorithm.pszObjId : "";
  const char* ob = b->Algorithm.pszObjId ? b->Algorithm.pszObjId : "";
  if (std::strcmp(oa, ob) != 0) return FALSE;
  // The unused bit count is part of a bit string's value, so equal bytes with different counts do
  // not match.
  return a->PublicKey.cbData == b->PublicKey.cbData && a->PublicKey.cUnusedBits == b->PublicKey.cUnusedBits &&
         (a->PublicKey.cbData == 0 || std::memcmp(a->PublicKey.pbData, b->PublicKey.pbData, a->PublicKey.cbData) == 0);
}

LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo) {
  if (!pCertInfo) return 0;
  FILETIME now = pTimeToVerify ? *pTimeToVerify : filetime_now();
  std::int64_t t = filetime_value(now);
  // Both ends are inclusive: a time equal to NotBefore or NotAfter gives 0. A result of -1 means
  // not yet valid, 1 means expired.
  if (t < filetime_value(pCertInfo->NotBefore)) return -1;
  if (t > filetime_value(pCertInfo->NotAfter)) return 1;
  return 0;
}

BOOL CertGetIntendedKeyUsage(DWORD, const CERT_INFO* pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  if (!pCertInfo || (cbKeyUsage && !pbKeyUsage)) return fail(static_cast<DWORD>(E_INVALIDARG));
  // The buffer may be longer than the usage bits, so clearing it first makes the octets beyond
  // them read as zero.
  if (cbKeyUsage) std::memset(pbKeyUsage, 0, cbKeyUsage);
  const CERT_EXTENSION* ext = nullptr;
  for (DWORD i = 0; pCertInfo->rgExtension && i < pCertInfo->cExtension; ++i) {
    const char* oid = pCertInfo->rgExtension[i].pszObjId;
    if (oid && std::strcmp(oid, "2.5.29.15") == 0) {
      ext = &pCertInfo->rgExtension[i];
      break;
    }
  }
  // FALSE with ERROR_SUCCESS says that the certificate has no key usage extension, which lets the
  // caller tell this from corrupt data.
  if (!ext) return fail(ERROR_SUCCESS);
  DerReader r({ext->Value.pbData, ext->Value.pbData ? ext->Value.cbData : 0});
  auto bits = r.next();
  // A BIT STRING (tag 3) opens with an octet that counts the unused trailing bits, 0 to 7. For 03
  // 02 05 A0 the content is 05 A0, and a two-byte buffer receives A0 00.
  if (!bits || bits->tag != 0x03 || bits->content.empty() || bits->content[0] > 7)
    return fail(CRYPT_E_ASN1_CORRUPT);
  auto octets = bits->content.subspan(1);
  std::size_t n = std::min<std::size_t>(octets.size(), cbKeyUsage);
  if (n) std::memcpy(pbKeyUsage, octets.data(), n);
  return TRUE;
}

// ---------------------------------------------------------------------------
// CRL contexts

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded) {
  // Takes the same path as a certificate, with the CRL decoder and append function plugged in.
  return standalone_context<PCCRL_CONTEXT>(dwCertEncodingType, pbCrlEncoded, cbCrlEncoded, decode_crl, append_crl);
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) { return duplicate_context(pCrlContext); }

BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) { return free_context(pCrlContext); }
