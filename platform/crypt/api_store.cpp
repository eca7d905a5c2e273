// Store calls: opening and closing, walking, finding, adding and deleting.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "platform/ansi_text.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"

using namespace zenq::crypt;
using zenq::profile::Location;

namespace {

// Implements the certificate store API over Store objects that hold certificates and CRLs in
// memory, some of them backed by a database. Public functions resolve handles and contexts to a
// Store, CertEntry or CrlEntry, then pass the work to shared helpers: walk for enumerating and
// finding, add_certificate and add_crl for adding, delete_from_store for removal. These helpers
// take the store's mutex while they touch its lists, and hand_out turns an entry into the context
// the caller receives. Walking and deleting consume the context passed in, so callers must not use
// that reference again. Failures travel through the thread's last error.
template <class T>
T fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}
// Lets a BOOL function set the last error and leave in a single return statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Runs an API body; allocation and database failures become the last error.
template <class T, class F>
T guarded(T on_failure, F&& body) {
  // No exception from the body gets past this point: each one becomes a last-error code plus the
  // caller's failure value, so API callers see only ordinary return values.
  try {
    return body();
  } catch (const zenq::db::DatabaseError& e) {
    SetLastError(e.platform_error());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(static_cast<DWORD>(E_UNEXPECTED));
  }
  return on_failure;
}

// A provider argument is either a small integer cast to a pointer or a real string. Values up to
// 0xFFFF count as integers and must not be dereferenced, so this test has to come before any
// string comparison.
bool is_numeric_provider(LPCSTR p) { return reinterpret_cast<std::uintptr_t>(p) <= 0xFFFF; }

// Folds only A to Z, so the result does not depend on the locale. Neither argument may be null.
bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  // The loop stops at the first terminator, so both strings must end together: "mem" against
  // "memory" leaves 0 against 'o' and is unequal.
  return *a == *b;
}

// Null gives no value, which CertOpenStore reports as E_INVALIDARG.
std::optional<std::string> wide_store_name(LPCWSTR w) {
  if (!w) return std::nullopt;
  std::u16string_view v(w);
  return zenq::utf::utf16_to_utf8_strict(v);
}

// Goes from the ANSI code page through UTF-16 to UTF-8, so a name opened through the narrow API
// ends in the same form as one opened through the wide API. CertFindCertificateInStore also uses
// it for its ANSI search text.
std::optional<std::string> narrow_store_name(LPCSTR a) {
  auto w = zenq::ansi::to_utf16(a);
  if (!w) return std::nullopt;
  return zenq::utf::utf16_to_utf8_strict(*w);
}

// The next element after prev (by store order) that passes the test.
template <class E, class Pred>
E* next_entry(std::vector<std::unique_ptr<E>>& list, std::int64_t after, Pred&& pred) {
  // The binary search relies on the list being sorted by ascending order. With orders 1, 2, 5 and
  // after = 2 it lands on 5, and it still does when 2 has already left the list, because only the
  // number is compared. Hence an enumeration can continue past an element that was deleted
  // meanwhile.
  auto it = std::upper_bound(list.begin(), list.end(), after,
                             [](std::int64_t v, const std::unique_ptr<E>& e) { return v < e->order; });
  for (; it != list.end(); ++it)
    if (pred(**it)) return it->get();
  return nullptr;
}

// These two overloads let delete_from_store pick the right table from the entry type alone.
void db_delete(Store* s, const CertEntry* e) { db_delete_cert(s, e->row); }
void db_delete(Store* s, const CrlEntry* e) { db_delete_crl(s, e->row); }

// Walks a store from prev (released) to the next element that passes.
template <class Context, class Pred>
Context walk(HCERTSTORE h, Context prev, Pred&& pred) {
  // The predicate runs with the store's mutex held, so it should stay short. Returns a new
  // context, or null with the last error set.
  Store* s = store_of(h);
  auto* pe = prev ? entry_of(prev) : nullptr;
  using Entry = std::remove_pointer_t<decltype(entry_of(prev))>;
  // The previous context must belong to this very store, since its order number means nothing in
  // another one. It is released even when the call is refused, so a caller's loop has the same
  // ownership rule on every return from here.
  if (!s || (prev && (!pe || pe->store != s))) {
    if (pe) release(pe);
    return fail<Context>(static_cast<DWORD>(E_INVALIDARG), nullptr);
  }
  Context found = nullptr;
  {
    std::lock_guard lock(s->mu);
    // A walk without a previous element starts after order 0, so live entries need orders above 0
    // to be seen. hand_out runs while the lock is still held, before another thread can take the
    // entry out of the list.
    if (Entry* e = next_entry(EntryKind<Entry>::live(*s), pe ? pe->order : 0, pred)) found = hand_out(e);
  }
  // Released only after the search, because pe->order is read above and the predicate may still
  // run against data reached through the previous context.
  if (pe) release(pe);
  // Reaching the end is reported like a failed search: null with CRYPT_E_NOT_FOUND, which is how
  // callers tell the end of the list from a bad argument.
  if (!found) SetLastError(CRYPT_E_NOT_FOUND);
  return found;
}

// Takes the element of the context out of its store (and its database);
// the context stays valid for its other holders. The caller's reference is
// released whatever the outcome.
template <class Context>
BOOL delete_from_store(Context context) {
  auto* e = entry_of(context);
  if (!e) return fail(static_cast<DWORD>(E_INVALIDARG));
  using Entry = std::remove_pointer_t<decltype(e)>;
  // Errors are collected here instead of returned at once, so that every path below reaches
  // release(e), and the last error is set after that release.
  DWORD error = ERROR_SUCCESS;
  {
    Store* s = e->store;
    std::lock_guard lock(s->mu);
    // Deleting an element that is already gone succeeds without doing anything, for instance when
    // two holders of the same element both delete it.
    if (!e->deleted) {
      if (s->read_only) {
        error = ERROR_ACCESS_DENIED;
      } else {
        try {
          // The database goes first: if it throws, the element is still live in memory and both
          // sides agree. A row of 0 means there is no database record to remove.
          if (s->persistent() && e->row) db_delete(s, e);
          auto& live = EntryKind<Entry>::live(*s);
          auto it = std::find_if(live.begin(), live.end(), [&](const auto& p) { return p.get() == e; });
          e->deleted = true;
          // Ownership moves to the gone list rather than being destroyed, because the caller's
          // context and perhaps others still refer to the entry. The erase then removes only the
          // emptied slot.
          EntryKind<Entry>::gone(*s).push_back(std::move(*it));
          live.erase(it);
        } catch (const zenq::db::DatabaseError& x) {
          error = x.platform_error();
        } catch (const std::bad_alloc&) {
          error = ERROR_NOT_ENOUGH_MEMORY;
        }
      }
    }
  }
  release(e);
  if (error != ERROR_SUCCESS) return fail(error);
  return TRUE;
}

// A null pointer gives an empty span whatever cbData says.
std::span<const std::uint8_t> blob_span(const CRYPT_INTEGER_BLOB& b) {
  if (!b.pbData) return {};
  return {b.pbData, b.cbData};
}

bool blob_equal(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
  // The length test comes first, and the zero case skips memcmp because empty blobs may carry null
  // pointers.
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Case-insensitive (ASCII letters) search of needle in hay.
bool contains_folded(const std::u16string& hay, std::u16string_view needle) {
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  // An empty needle matches any text, so a name search with an empty string accepts each
  // certificate whose name can be rendered.
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [&](char16_t a, char16_t b) { return fold(a) == fold(b); });
  return it != hay.end();
}

// May issuer have issued subject? Names, key identifiers and key usage.
bool may_have_issued(const CertData& issuer, const CertData& subject) {
  // OpenSSL compares names and extensions here but does not check the signature;
  // CertGetIssuerCertificateFromStore does that separately when asked to.
  return X509_check_issued(issuer.x509.get(), subject.x509.get()) == X509_V_OK;
}

// Judged by the two names alone, not by the signature.
bool is_self_named(const CertData& c) {
  return X509_NAME_cmp(X509_get_subject_name(c.x509.get()), X509_get_issuer_name(c.x509.get())) == 0;
}

// ---------------------------------------------------------------------------
// Adding

enum class Outcome { Inserted, Existing };

struct AddPlan {
  Outcome outcome = Outcome::Inserted;
  Properties props;  // the element's properties afterwards
};

// What the disposition makes of a certificate already present with the
// properties current; nothing when the add fails with CRYPT_E_EXISTS.
std::optional<Properties> merge_for(DWORD disposition, const Properties& current, const Properties& added) {
  switch (disposition) {
    // What is already there wins and only gaps are filled. If current has properties A and B and
    // added has B and C, the result keeps A and the current B, and takes C.
    case CERT_STORE_ADD_USE_EXISTING: {
      Properties m = current;
      if (added.key_prov && !m.key_prov) {
        m.key_prov = added.key_prov;
        // The transient mark has to travel with the value it describes, or a property held only in
        // this process would lose that status on the copy.
        if (auto t = added.transient.find(CERT_KEY_PROV_INFO_PROP_ID); t != added.transient.end())
          m.transient[t->first] = t->second;
      }
      for (const auto& [id, v] : added.blobs)
        if (!m.blobs.count(id)) {
          m.blobs[id] = v;
          if (auto t = added.transient.find(id); t != added.transient.end()) m.transient[id] = t->second;
        }
      return m;
    }
    case CERT_STORE_ADD_REPLACE_EXISTING:
      // Drops every current property, including those that added does not have.
      return added;
    // The reverse precedence of USE_EXISTING: with A and B current and B and C added, the result
    // is the old A, the new B and C.
    case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
      Properties m = current;
      if (added.key_prov) m.key_prov = added.key_prov;
      for (const auto& [id, v] : added.blobs) m.blobs[id] = v;
      for (const auto& [id, t] : added.transient) m.transient[id] = t;
      return m;
    }
    default:  // NEW, NEWER, NEWER_INHERIT_PROPERTIES: an identical copy is not newer
      return std::nullopt;
  }
}

// Relies on the disposition constants forming one contiguous range from NEW to
// NEWER_INHERIT_PROPERTIES, so 0 is refused.
bool valid_disposition(DWORD d) { return d >= CERT_STORE_ADD_NEW && d <= CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES; }

// The caller must hold s->mu. With duplicates made by CERT_STORE_ADD_ALWAYS, the first match in
// list order is returned.
CertEntry* find_by_hash(Store* s, const Sha1& h) {
  for (auto& e : s->certs)
    if (e->data->sha1 == h) return e.get();
  return nullptr;
}

// Links a database row to this process's entry; null means the row is not in the loaded view. The
// caller must hold s->mu.
CertEntry* find_by_row(Store* s, std::int64_t row) {
  for (auto& e : s->certs)
    if (e->row == row) return e.get();
  return nullptr;
}

// Data is shared with the source, while properties are copied into the store's own entry. In a
// persistent store the database is changed first and the in-memory list only after the transaction
// has returned, so a thrown database error leaves the list as it was.
BOOL add_certificate(Store* s, std::shared_ptr<const CertData> data, const Properties& added, DWORD disposition,
                     PCCERT_CONTEXT* out) {
  if (out) *out = nullptr;
  if (!valid_disposition(disposition)) return fail(static_cast<DWORD>(E_INVALIDARG));
  std::lock_guard lock(s->mu);
  if (s->read_only) return fail(ERROR_ACCESS_DENIED);
  CertEntry* result = nullptr;
  if (s->persistent()) {
    // The database decides what is there: another process may have changed
    // the store since this one loaded it.
    std::optional<std::int64_t> row;
    std::optional<Properties> merged;
    bool exists_refused = false;
    std::int64_t new_row = 0;
    s->db->transaction([&] {
      // CERT_STORE_ADD_ALWAYS skips the lookup, leaves row empty and so inserts a second copy even
      // when the same certificate is present.
      if (disposition != CERT_STORE_ADD_ALWAYS) row = db_find_cert(s, data->sha1);
      if (row) {
        Properties current = db_load_properties(s, *row);
        // Properties this process holds without persisting them stay.
        if (CertEntry* mine = find_by_row(s, *row)) {
          for (const auto& [id, t] : mine->props.transient) {
            if (!t) continue;
            // The key provider info lives in its own field rather than in blobs, so it needs its
            // own branch. Only ids marked true are carried over; the rest come from the database.
            if (id == CERT_KEY_PROV_INFO_PROP_ID) current.key_prov = mine->props.key_prov;
            else if (auto v = mine->props.blobs.find(id); v != mine->props.blobs.end()) current.blobs[id] = v->second;
            current.transient[id] = true;
          }
        }
        merged = merge_for(disposition, current, added);
        if (!merged) {
          // Leaving the lambda normally ends the transaction with nothing written; the flag
          // carries the refusal out to where CRYPT_E_EXISTS can be returned.
          exists_refused = true;
          return;
        }
        // Lookup, merge and write share one transaction, so the merge is based on the properties
        // that it then replaces.
        db_replace_properties(s, *row, *merged);
      } else {
        new_row = db_insert_cert(s, *data, added);
      }
    });
    if (exists_refused) return fail(CRYPT_E_EXISTS);
    if (row) {
      result = find_by_row(s, *row);
      if (!result) {  // added by another process: take it into this view
        result = append_cert(s, data);
        // Without the row number, later adds could not match this entry through find_by_row, and a
        // delete would skip the database.
        result->row = *row;
      }
      result->props = std::move(*merged);
    } else {
      result = append_cert(s, data);
      result->row = new_row;
      result->props = added;
    }
  } else {
    // A memory store has no other process to consult, so the list itself decides, by SHA-1 of the
    // certificate.
    CertEntry* existing = disposition == CERT_STORE_ADD_ALWAYS ? nullptr : find_by_hash(s, data->sha1);
    if (existing) {
      auto merged = merge_for(disposition, existing->props, added);
      if (!merged) return fail(CRYPT_E_EXISTS);
      existing->props = std::move(*merged);
      result = existing;
    } else {
      result = append_cert(s, data);
      result->props = added;
    }
  }
  // A context is created only when the caller asked for one, since each one handed out has to be
  // released again.
  if (out) *out = hand_out(result);
  return TRUE;
}

// Takes a snapshot under the source store's lock and drops that lock on return. add_certificate
// can then lock the target store without two locks being held, which also covers adding to the
// same store.
Properties copy_properties(CertEntry* e) {
  std::lock_guard lock(e->store->mu);
  return e->props;
}

// ---------------------------------------------------------------------------
// CRLs

CrlEntry* find_crl_by_hash(Store* s, const Sha1& h) {
  for (auto& e : s->crls)
    if (e->data->sha1 == h) return e.get();
  return nullptr;
}

// CRLs follow different rules from certificates: the NEWER dispositions compare issuer and
// ThisUpdate, while the others, apart from ALWAYS, look for identical bytes by hash. No properties
// are merged.
BOOL add_crl(Store* s, std::shared_ptr<const CrlData> data, DWORD disposition, PCCRL_CONTEXT* out) {
  if (out) *out = nullptr;
  if (!valid_disposition(disposition)) return fail(static_cast<DWORD>(E_INVALIDARG));
  std::lock_guard lock(s->mu);
  if (s->read_only) return fail(ERROR_ACCESS_DENIED);
  CrlEntry* result = nullptr;
  CrlEntry* older = nullptr;  // replaced by a newer CRL of the same issuer
  if (disposition == CERT_STORE_ADD_NEWER || disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
    for (auto& e : s->crls) {
      if (!blob_equal(e->data->info.Issuer, data->info.Issuer)) continue;
      // An equal ThisUpdate does not count as newer. Against a stored CRL of 1 March, one of 1
      // March is refused with CRYPT_E_EXISTS and one of 2 March replaces it.
      if (filetime_value(e->data->info.ThisUpdate) >= filetime_value(data->info.ThisUpdate))
        return fail(CRYPT_E_EXISTS);
      older = e.get();
      break;
    }
  } else if (disposition != CERT_STORE_ADD_ALWAYS) {
    if (CrlEntry* same = find_crl_by_hash(s, data->sha1)) {
      if (disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
      result = same;  // identical bytes: nothing to replace
    }
  }
  if (!result) {
    std::int64_t row = 0;
    if (s->persistent()) {
      // Removing the old row and inserting the new one share a transaction, so the database does
      // not end up with neither. The in-memory lists are touched only afterwards.
      row = s->db->transaction([&] {
        if (older && older->row) db_delete_crl(s, older->row);
        return db_insert_crl(s, *data);
      });
    }
    if (older) {
      older->deleted = true;
      auto it = std::find_if(s->crls.begin(), s->crls.end(), [&](const auto& p) { return p.get() == older; });
      // With contexts still outstanding, the old entry has to outlive its removal and moves to the
      // gone list; otherwise the erase below destroys it.
      if (older->refs > 0) s->crls_gone.push_back(std::move(*it));
      s->crls.erase(it);
    }
    // data is moved away here, so the database insert above must come first.
    result = append_crl(s, std::move(data));
    // Stays 0 in a memory store, the value that delete_from_store reads as having no database
    // record.
    result->row = row;
  }
  if (out) *out = hand_out(result);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stores

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV_LEGACY /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
  return guarded<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    if (!lpszStoreProvider) return fail<HCERTSTORE>(static_cast<DWORD>(E_INVALIDARG), nullptr);
    bool memory = false, wide = false, system = false;
    if (is_numeric_provider(lpszStoreProvider)) {
      memory = lpszStoreProvider == CERT_STORE_PROV_MEMORY;
      system = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W || lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A;
      wide = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W;
    } else {
      memory = ascii_iequal(lpszStoreProvider, sz_CERT_STORE_PROV_MEMORY);
      system = ascii_iequal(lpszStoreProvider, sz_CERT_STORE_PROV_SYSTEM);
      // The system provider given by its string name takes a wide store name in pvPara, just like
      // the numeric _W form; only the numeric _A form reads it as narrow text.
      wide = system;
    }
    if (memory) {
      Store* s = new_memory_store();
      // The new store starts with one handle, the one returned here; CertDuplicateStore adds more.
      s->handles = 1;
      return s;
    }
    if (!system) return fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);

    Location location;
    // The location is a number packed into the flags, shifted down before comparison. Zero,
    // meaning no location given, is treated as the current user.
    switch ((dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) >> CERT_SYSTEM_STORE_LOCATION_SHIFT) {
      case 0:
      case CERT_SYSTEM_STORE_CURRENT_USER_ID:
        location = Location::CurrentUser;
        break;
      case CERT_SYSTEM_STORE_LOCAL_MACHINE_ID:
        location = Location::LocalMachine;
        break;
      default:
        return fail<HCERTSTORE>(static_cast<DWORD>(E_INVALIDARG), nullptr);
    }
    auto name = wide ? wide_store_name(static_cast<LPCWSTR>(pvPara))
                     : narrow_store_name(static_cast<LPCSTR>(pvPara));
    // The limit counts UTF-8 bytes, not characters: 128 letters of two bytes each are exactly 256
    // and pass, one more is refused.
    if (!name || name->empty() || name->size() > 256 || name->find('\0') != std::string::npos)
      return fail<HCERTSTORE>(static_cast<DWORD>(E_INVALIDARG), nullptr);

    if (dwFlags & CERT_STORE_DELETE_FLAG) {
      DWORD err = 0;
      DWORD result = ERROR_SUCCESS;
      if (!zenq::crypt::delete_system_store(location, *name, &err)) result = err;
      // Deleting yields no handle, so null comes back on success too. The last error is the only
      // signal, which is why it is set to ERROR_SUCCESS explicitly.
      SetLastError(result);
      return nullptr;
    }
    DWORD err = 0;
    Store* s = open_system_store(location, *name, dwFlags, &err);
    if (!s) return fail<HCERTSTORE>(err, nullptr);
    return s;
  });
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_MAXIMUM_ALLOWED_FLAG, szSubsystemProtocol);
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_MAXIMUM_ALLOWED_FLAG, szSubsystemProtocol);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
  Store* s = store_of(hCertStore);
  if (!s) return fail<HCERTSTORE>(static_cast<DWORD>(E_INVALIDARG), nullptr);
  std::lock_guard lock(s->mu);
  // The same pointer serves as the duplicate handle, so every duplicate needs its own
  // CertCloseStore.
  ++s->handles;
  return s;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  // Closing a null handle succeeds and leaves the last error alone.
  if (!hCertStore) return TRUE;
  Store* s = store_of(hCertStore);
  if (!s) return fail(static_cast<DWORD>(E_INVALIDARG));
  bool pending = false;
  close_store_handle(s, &pending);
  // The handle has already been given up by now. CRYPT_E_PENDING_CLOSE only informs the caller,
  // who must not close again because of it.
  if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) && pending) return fail(CRYPT_E_PENDING_CLOSE);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Certificates in stores

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  return guarded<PCCERT_CONTEXT>(nullptr, [&] {
    return walk(hCertStore, pPrevCertContext, [](const CertEntry&) { return true; });
  });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/,
                                          DWORD /*dwFindFlags*/, DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext) {
  return guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    auto bad = [&] {
      // Argument errors found before walk is reached must release the previous context themselves,
      // to keep the ownership rule that walk follows.
      if (CertEntry* pe = cert_entry_of(pPrevCertContext)) release_cert(pe);
      return fail<PCCERT_CONTEXT>(static_cast<DWORD>(E_INVALIDARG), nullptr);
    };
    if (dwFindType != CERT_FIND_ANY && !pvFindPara) return bad();
    switch (dwFindType) {
      case CERT_FIND_ANY:
        return walk(hCertStore, pPrevCertContext, [](const CertEntry&) { return true; });
      case CERT_FIND_SHA1_HASH:
      case CERT_FIND_MD5_HASH: {
        const auto* want = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
        bool md5 = dwFindType == CERT_FIND_MD5_HASH;
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          // SHA-1 is compared with the value stored in the data, while MD5 is computed afresh for
          // each candidate. The length must be exactly 20 or 16 bytes, so a shortened hash matches
          // nothing.
          if (!md5) return want->cbData == 20 && std::memcmp(want->pbData, e.data->sha1.data(), 20) == 0;
          unsigned char h[16];
          unsigned int n = 0;
          EVP_Digest(e.data->encoded.data(), e.data->encoded.size(), h, &n, EVP_md5(), nullptr);
          return want->cbData == 16 && std::memcmp(want->pbData, h, 16) == 0;
        });
      }
      case CERT_FIND_SUBJECT_NAME:
      case CERT_FIND_ISSUER_NAME: {
        const auto* want = static_cast<const CERT_NAME_BLOB*>(pvFindPara);
        bool subject = dwFindType == CERT_FIND_SUBJECT_NAME;
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          return blob_equal(subject ? e.data->info.Subject : e.data->info.Issuer, *want);
        });
      }
      case CERT_FIND_SUBJECT_STR_A:
      case CERT_FIND_SUBJECT_STR_W:
      case CERT_FIND_ISSUER_STR_A:
      case CERT_FIND_ISSUER_STR_W: {
        std::u16string needle;
        if (dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W) {
          needle = static_cast<LPCWSTR>(pvFindPara);
        } else {
          auto n = narrow_store_name(static_cast<LPCSTR>(pvFindPara));  // the ANSI code page's text
          if (!n) return bad();
          needle = zenq::utf::utf8_to_utf16(*n);
        }
        bool subject = dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_SUBJECT_STR_W;
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          // Names are rendered to X.500 text for every candidate, then searched as a substring
          // ignoring ASCII case. A name that cannot be rendered never matches.
          bool ok = false;
          auto text = name_to_string(blob_span(subject ? e.data->info.Subject : e.data->info.Issuer),
                                     CERT_X500_NAME_STR, &ok);
          return ok && contains_folded(text, needle);
        });
      }
      case CERT_FIND_SUBJECT_CERT: {
        const auto* id = static_cast<const CERT_INFO*>(pvFindPara);
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          // Issuer and serial number together identify a certificate; the other fields of the
          // CERT_INFO passed in are not looked at.
          return blob_equal(e.data->info.Issuer, id->Issuer) &&
                 CertCompareIntegerBlob(&e.data->info.SerialNumber, &id->SerialNumber);
        });
      }
      case CERT_FIND_EXISTING: {
        CertEntry* other = cert_entry_of(static_cast<PCCERT_CONTEXT>(pvFindPara));
        if (!other) return bad();
        // Holding a shared reference keeps the wanted certificate's data alive throughout the
        // walk, independently of its context.
        auto od = other->data;
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          return CertCompareCertificate(X509_ASN_ENCODING, &e.data->info, &od->info) != FALSE;
        });
      }
      case CERT_FIND_ISSUER_OF: {
        CertEntry* other = cert_entry_of(static_cast<PCCERT_CONTEXT>(pvFindPara));
        if (!other) return bad();
        auto od = other->data;
        return walk(hCertStore, pPrevCertContext,
                          [&](const CertEntry& e) { return may_have_issued(*e.data, *od); });
      }
      case CERT_FIND_PUBLIC_KEY: {
        const auto* key = static_cast<const CERT_PUBLIC_KEY_INFO*>(pvFindPara);
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          return CertComparePublicKeyInfo(X509_ASN_ENCODING, &e.data->info.SubjectPublicKeyInfo, key) != FALSE;
        });
      }
      case CERT_FIND_PROPERTY: {
        DWORD id = *static_cast<const DWORD*>(pvFindPara);
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          // Both hashes can be computed for any certificate, so they count as present without
          // being stored.
          if (id == CERT_SHA1_HASH_PROP_ID || id == CERT_MD5_HASH_PROP_ID) return true;
          // The key spec may also come from the key provider info, so either source satisfies the
          // search.
          if (id == CERT_KEY_SPEC_PROP_ID) return e.props.has(id) || e.props.key_prov.has_value();
          return e.props.has(id);
        });
      }
      case CERT_FIND_KEY_SPEC: {
        DWORD spec = *static_cast<const DWORD*>(pvFindPara);
        return walk(hCertStore, pPrevCertContext, [&](const CertEntry& e) {
          return e.props.key_prov && e.props.key_prov->key_spec == spec;
        });
      }
      default:
        return bad();
    }
  });
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags) {
  return guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    constexpr DWORD kChecks = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
    CertEntry* subject = cert_entry_of(pSubjectContext);
    // Flags outside the three checks are refused. The previous issuer is consumed on this path
    // too, whereas the subject context stays with the caller.
    if (!subject || !pdwFlags || (*pdwFlags & ~kChecks)) {
      if (CertEntry* pe = cert_entry_of(pPrevIssuerContext)) release_cert(pe);
      return fail<PCCERT_CONTEXT>(static_cast<DWORD>(E_INVALIDARG), nullptr);
    }
    auto sd = subject->data;
    // A self-named certificate ends the chain, and CRYPT_E_SELF_SIGNED lets a chain-building loop
    // tell that from a missing issuer.
    if (is_self_named(*sd)) {
      if (CertEntry* pe = cert_entry_of(pPrevIssuerContext)) release_cert(pe);
      return fail<PCCERT_CONTEXT>(CRYPT_E_SELF_SIGNED, nullptr);
    }
    PCCERT_CONTEXT issuer = walk(hCertStore, pPrevIssuerContext,
                                       [&](const CertEntry& e) { return may_have_issued(*e.data, *sd); });
    if (!issuer) return nullptr;
    // Each requested flag is cleared when its check passes, so whatever remains set has failed.
    // Asking for signature and time on a correctly signed but expired subject returns the issuer
    // with only the time flag left. If no issuer is found, *pdwFlags is unchanged.
    DWORD flags = *pdwFlags;
    auto id = cert_entry_of(issuer)->data;
    if (flags & CERT_STORE_SIGNATURE_FLAG) {
      if (signature_verifies(*sd, X509_get0_pubkey(id->x509.get()))) flags &= ~CERT_STORE_SIGNATURE_FLAG;
    }
    if (flags & CERT_STORE_TIME_VALIDITY_FLAG) {
      // Checks the subject's validity period, not the issuer's, against the current time.
      if (CertVerifyTimeValidity(nullptr, &sd->info) == 0) flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
    }
    if (flags & CERT_STORE_REVOCATION_FLAG) {
      // The subject against the issuer's CRLs in this store.
      Store* s = store_of(hCertStore);
      bool have_crl = false, revoked = false;
      {
        std::lock_guard lock(s->mu);
        EVP_PKEY* key = X509_get0_pubkey(id->x509.get());
        for (auto& c : s->crls) {
          if (X509_NAME_cmp(X509_CRL_get_issuer(c->data->crl.get()), X509_get_subject_name(id->x509.get())) != 0)
            continue;
          // A CRL counts only when the issuer's own key verifies it; a matching issuer name is not
          // enough.
          if (!key || X509_CRL_verify(c->data->crl.get(), key) != 1) continue;
          have_crl = true;
          X509_REVOKED* r = nullptr;
          // Only a return of 1 means revoked. OpenSSL returns 2 for an entry marked as removed
          // from the CRL, which therefore does not count.
          if (X509_CRL_get0_by_cert(c->data->crl.get(), &r, sd->x509.get()) == 1) revoked = true;
        }
      }
      // Without a usable CRL the revocation flag stays set and CERT_STORE_NO_CRL_FLAG joins it, so
      // the caller can tell "unknown" from "revoked", where the revocation flag stands alone.
      if (!have_crl) flags |= CERT_STORE_NO_CRL_FLAG;
      else if (!revoked) flags &= ~CERT_STORE_REVOCATION_FLAG;
    }
    *pdwFlags = flags;
    return issuer;
  });
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (ppStoreContext) *ppStoreContext = nullptr;
    Store* s = store_of(hCertStore);
    CertEntry* src = cert_entry_of(pCertContext);
    if (!s || !src) return fail(static_cast<DWORD>(E_INVALIDARG));
    // The source's properties go along with the certificate, and later changes to either copy do
    // not reach the other.
    Properties props = copy_properties(src);
    return add_certificate(s, src->data, props, dwAddDisposition, ppStoreContext);
  });
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (ppCertContext) *ppCertContext = nullptr;
    Store* s = store_of(hCertStore);
    if (!s) return fail(static_cast<DWORD>(E_INVALIDARG));
    DWORD err = 0;
    auto data = decode_encoded(dwCertEncodingType, pbCertEncoded, cbCertEncoded, decode_certificate, &err);
    if (!data) return fail(err);
    // Encoded bytes carry no properties, so the add starts from an empty set. With
    // REPLACE_EXISTING this clears the properties of a copy already present.
    return add_certificate(s, std::move(data), Properties{}, dwAddDisposition, ppCertContext);
  });
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) { return delete_from_store(pCertContext); }

// ---------------------------------------------------------------------------
// CRLs in stores

BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (ppStoreContext) *ppStoreContext = nullptr;
    Store* s = store_of(hCertStore);
    CrlEntry* src = crl_entry_of(pCrlContext);
    if (!s || !src) return fail(static_cast<DWORD>(E_INVALIDARG));
    // The decoded CRL is shared between both stores, not decoded again.
    return add_crl(s, src->data, dwAddDisposition, ppStoreContext);
  });
}

BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (ppCrlContext) *ppCrlContext = nullptr;
    Store* s = store_of(hCertStore);
    if (!s) return fail(static_cast<DWORD>(E_INVALIDARG));
    DWORD err = 0;
    auto data = decode_encoded(dwCertEncodingType, pbCrlEncoded, cbCrlEncoded, decode_crl, &err);
    if (!data) return fail(err);
    return add_crl(s, std::move(data), dwAddDisposition, ppCrlContext);
  });
}

// Pass null to start and the last result to go on; each call consumes the context it is given, so
// a loop run to its end has nothing left to free.
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
  return walk(hCertStore, pPrevCrlContext, [](const CrlEntry&) { return true; });
}

BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) { return delete_from_store(pCrlContext); }
