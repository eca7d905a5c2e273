// Chain engines: building and judging a certificate's chain with OpenSSL's
// verifier over the certificates and CRLs of a location's stores.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include "platform/crypt/certs.h"
#include "platform/crypt/internal.h"

using namespace zenq::crypt;
using zenq::profile::Location;

namespace {

// Collects the candidate certificates and CRLs, hands them to OpenSSL's verifier, and turns the
// errors its callback records by depth into trust-status bits for each element and for the whole
// chain. The result lives in one reference-counted ChainData; callers see only the public context
// at its start, and the duplicate and free calls find their way back from that pointer. The lookup
// maps and the untrusted stack hold bare pointers, so the held references must outlast the
// verification. A certificate with problems still gives TRUE with error bits set; FALSE is for
// refused arguments and for failures raised as bad_alloc.
constexpr std::uint32_t kChainMagic = 0x4348414E;  // "CHAN"

struct ChainData;
// pub has to stay the first member: chain_of casts the caller's context pointer straight to this
// block, then uses magic to recognise it and data to reach the owner.
struct ChainBlock {
  CERT_CHAIN_CONTEXT pub;
  std::uint32_t magic;
  ChainData* data;
};

// The public structures point into this object: pub to simple_ptr, simple to element_ptrs, and
// those to elements. Once they are wired up, the object must not move and neither vector may grow.
struct ChainData {
  ChainBlock block{};
  // Starts at one, the reference the builder's caller receives.
  std::atomic<long> refs{1};
  CERT_SIMPLE_CHAIN simple{};
  // Serves as the one-entry pointer array that rgpChain expects.
  PCERT_SIMPLE_CHAIN simple_ptr = nullptr;
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> element_ptrs;
  ~ChainData() {
    // Each element owns one reference to its certificate context, so the certificates last as long
    // as the chain does.
    for (auto& e : elements) CertFreeCertificateContext(e.pCertContext);
  }
};

// Gives null for a null pointer or a block with another magic. The magic is read through the
// pointer, so a context already freed must not be passed.
ChainData* chain_of(PCCERT_CHAIN_CONTEXT c) {
  if (!c) return nullptr;
  const auto* b = reinterpret_cast<const ChainBlock*>(c);
  return b->magic == kChainMagic ? b->data : nullptr;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack alone and not its certificates, because the pushes during a build take no
// reference of their own.
struct StackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};

// The handles opened for one chain build, closed at its end (the contexts
// the chain keeps hold their stores themselves).
class OpenStores {
 public:
  OpenStores() = default;
  // A copy would close the same handles a second time.
  OpenStores(const OpenStores&) = delete;
  OpenStores& operator=(const OpenStores&) = delete;
  ~OpenStores() {
    for (HCERTSTORE h : handles_) CertCloseStore(h, 0);
  }
  // A store that does not open is skipped, so it adds no candidates and the build goes on without
  // it.
  void open(Location location, const char16_t* name) {
    DWORD flags = CERT_STORE_READONLY_FLAG | (location == Location::LocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                                : CERT_SYSTEM_STORE_CURRENT_USER);
    if (HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name)) handles_.push_back(h);
  }
  // Takes a handle of its own, so the destructor can close every entry alike and the caller's
  // handle stays open.
  void add(HCERTSTORE h) {
    if (HCERTSTORE d = CertDuplicateStore(h)) handles_.push_back(d);
  }
  const std::vector<HCERTSTORE>& handles() const { return handles_; }

 private:
  std::vector<HCERTSTORE> handles_;
};

// References to the certificates of the stores a build looks at, taken
// under each store's lock and given back when the build ends.
class HeldCerts {
 public:
  HeldCerts() = default;
  HeldCerts(const HeldCerts&) = delete;
  HeldCerts& operator=(const HeldCerts&) = delete;
  ~HeldCerts() {
    for (PCCERT_CONTEXT c : held_) CertFreeCertificateContext(c);
  }
  void collect(HCERTSTORE h) {
    Store* s = store_of(h);
    if (!s) return;
    std::lock_guard lock(s->mu);
    // Room is made before any reference is handed out: a push_back that threw afterwards would
    // lose the reference just taken.
    held_.reserve(held_.size() + s->certs.size());
    for (auto& e : s->certs) held_.push_back(hand_out(e.get()));
  }
  const std::vector<PCCERT_CONTEXT>& contexts() const { return held_; }

 private:
  std::vector<PCCERT_CONTEXT> held_;
};

// Copies shared pointers under the lock, so the CRLs stay alive after it is released even if the
// store drops them.
void collect_crls(HCERTSTORE h, std::vector<std::shared_ptr<const CrlData>>* out) {
  Store* s = store_of(h);
  if (!s) return;
  std::lock_guard lock(s->mu);
  for (auto& e : s->crls) out->push_back(e->data);
}

// Depth 0 is the leaf, so a depth is also the index of the chain element the error belongs to.
struct Recorded {
  int depth;
  int error;
};

// Keyed by object address, not by content: a certificate is found only if the verifier reports the
// very X509 that was registered.
struct BuildState {
  std::vector<Recorded> recorded;
  std::unordered_map<const X509*, const CertData*> data;  // the certificates the verifier may meet
};

// The verifier calls this for checks that passed as well as for errors. Returning 1 each time
// keeps it going, so the verdict has to be read from the recorded errors.
int record_errors(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* state = static_cast<BuildState*>(X509_STORE_CTX_get_app_data(ctx));
  if (!state) return 1;
  const int err = X509_STORE_CTX_get_error(ctx);
  if (err == X509_V_ERR_CERT_SIGNATURE_FAILURE) {
    // OpenSSL checks SM2 signatures with the empty identity only, and a
    // certificate it read as a re-encoding over the wrong bytes: the
    // platform's own issuer check decides.
    auto it = state->data.find(X509_STORE_CTX_get_current_cert(ctx));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    const int n = chain ? sk_X509_num(chain) : 0;
    // The issuer is the next certificate up, or the certificate itself at the top. In a chain of
    // three, depth 0 is checked with the key of 1, and depth 2 with its own. A depth outside the
    // chain gives no issuer, and the error stands.
    X509* issuer = depth + 1 < n ? sk_X509_value(chain, depth + 1) : (depth < n ? sk_X509_value(chain, depth) : nullptr);
    if (it != state->data.end() && issuer &&
        signature_verifies(*it->second, X509_get0_pubkey(issuer)))
      return 1;
  }
  state->recorded.push_back({X509_STORE_CTX_get_error_depth(ctx), err});
  return 1;  // go on: every problem is collected, not only the first
}

// These errors leave the question of revocation open, unlike X509_V_ERR_CERT_REVOKED, which
// answers it. The builder also uses this list to excuse a self-signed top certificate.
bool is_revocation_unknown(int err) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
      return true;
    default:
      return false;
  }
}

// The trust-status bits of one verifier error.
DWORD status_of(int err) {
  switch (err) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    // The builder compares for exactly this value and reports it on the chain, not on an element.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    // An error not listed above still yields a nonzero status, so it cannot pass for a good chain.
    default:
      if (is_revocation_unknown(err)) return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
      return CERT_TRUST_INVALID_EXTENSION;
  }
}

// Does the certificate's extended key usage allow what the caller asks for?
bool usage_allows(X509* x, const CERT_USAGE_MATCH& want) {
  // With no usage requested, or no extended key usage extension in the certificate, there is
  // nothing to restrict.
  if (want.Usage.cUsageIdentifier == 0 || !(X509_get_extension_flags(x) & EXFLAG_XKUSAGE)) return true;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  // The extension is present but could not be decoded, so the usage is refused, not assumed.
  if (!eku) return false;
  std::vector<std::string> have;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char buf[128];
    // The final 1 asks for dotted numbers instead of names, the form in which the requested
    // identifiers are compared.
    if (OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1) > 0) have.emplace_back(buf);
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  // 2.5.29.37.0 is the "any usage" identifier, so a certificate listing it matches every request.
  auto has = [&](const char* oid) {
    for (const auto& h : have)
      if (h == oid || h == "2.5.29.37.0") return true;
    return false;
  };
  // If one of two requested usages is present, any is true and all is false: the OR type accepts
  // the certificate, any other type refuses it. A null identifier counts as missing.
  bool any = false, all = true;
  for (DWORD i = 0; i < want.Usage.cUsageIdentifier; ++i) {
    const char* oid = want.Usage.rgpszUsageIdentifier[i];
    bool h = oid && has(oid);
    any = any || h;
    all = all && h;
  }
  return want.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// On success the caller owns one reference and gives it back with CertFreeCertificateChain. TRUE
// means a chain was built, not that it is trusted; that is in TrustStatus.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext) {
  // Cleared before any check, so a failed call leaves null behind and not a stale pointer.
  if (ppChainContext) *ppChainContext = nullptr;
  CertEntry* leaf = cert_entry_of(pCertContext);
  if (!ppChainContext || !leaf || !pChainPara || pChainPara->cbSize < sizeof(DWORD))
    return fail(static_cast<DWORD>(E_INVALIDARG));
  Location location;
  if (hChainEngine == HCCE_CURRENT_USER) location = Location::CurrentUser;
  else if (hChainEngine == HCCE_LOCAL_MACHINE) location = Location::LocalMachine;
  else return fail(static_cast<DWORD>(E_INVALIDARG));

  // The requested usage, as far as the caller's structure reaches.
  CERT_USAGE_MATCH usage{};
  // The size must reach past the usage count before type and count are read; the pointer to the
  // identifiers needs the whole structure, checked below.
  if (pChainPara->cbSize >= offsetof(CERT_CHAIN_PARA, RequestedUsage) + offsetof(CERT_USAGE_MATCH, Usage) +
                                 sizeof(DWORD)) {
    usage.dwType = pChainPara->RequestedUsage.dwType;
    usage.Usage.cUsageIdentifier = pChainPara->RequestedUsage.Usage.cUsageIdentifier;
    if (usage.Usage.cUsageIdentifier) {
      // A count without a readable array is refused; ignoring it would drop the restriction the
      // caller asked for.
      if (pChainPara->cbSize < sizeof(CERT_CHAIN_PARA) || !pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier)
        return fail(static_cast<DWORD>(E_INVALIDARG));
      usage.Usage.rgpszUsageIdentifier = pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier;
    }
  }

  try {
    const bool machine = location == Location::LocalMachine;
    OpenStores roots, others;
    roots.open(location, u"ROOT");
    // A build for the user also accepts the machine's roots, while a machine build never looks
    // into a user's system stores.
    if (!machine) roots.open(Location::LocalMachine, u"ROOT");
    others.open(location, u"CA");
    if (!machine) others.open(Location::LocalMachine, u"CA");
    others.open(location, u"MY");
    // The store the leaf came from often holds its intermediates too.
    others.add(leaf->block.pub.hCertStore);
    if (hAdditionalStore) others.add(hAdditionalStore);

    HeldCerts anchors, pool;
    for (HCERTSTORE h : roots.handles()) anchors.collect(h);
    for (HCERTSTORE h : others.handles()) pool.collect(h);
    auto leaf_data = leaf->data;

    std::unique_ptr<X509_STORE, StoreFree> trust(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!trust || !untrusted) throw std::bad_alloc();
    // Where each certificate the verifier may pick came from.
    std::unordered_map<const X509*, PCCERT_CONTEXT> origin;
    // Only certificates from the ROOT stores become trust anchors. Those of the pool, the caller's
    // additional store included, can only help to bridge the gap to one.
    for (PCCERT_CONTEXT c : anchors.contexts()) {
      X509* x = cert_entry_of(c)->data->x509.get();
      X509_STORE_add_cert(trust.get(), x);
      origin.emplace(x, c);
    }
    for (PCCERT_CONTEXT c : pool.contexts()) {
      X509* x = cert_entry_of(c)->data->x509.get();
      if (!sk_X509_push(untrusted.get(), x)) throw std::bad_alloc();
      origin.emplace(x, c);
    }

    // Excluding the root is handled like a full chain check, because unknown revocation of a
    // self-signed top certificate is dropped further down.
    const bool check_end = dwFlags & CERT_CHAIN_REVOCATION_CHECK_END_CERT;
    const bool check_chain =
        dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    std::vector<std::shared_ptr<const CrlData>> crl_keep;
    std::vector<X509CrlPtr> crl_extra;
    if (check_end || check_chain) {
      // Every CRL the location's stores hold, and those of the stores given.
      auto add_der = [&](const Bytes& der) {
        // d2i_X509_CRL advances the pointer it is given, hence the local copy. A CRL that does not
        // parse is skipped.
        const unsigned char* p = der.data();
        X509CrlPtr c(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
        if (c) {
          X509_STORE_add_crl(trust.get(), c.get());
          crl_extra.push_back(std::move(c));
        }
      };
      for (const auto& der : db_location_crls(location)) add_der(der);
      if (!machine)
        for (const auto& der : db_location_crls(Location::LocalMachine)) add_der(der);
      collect_crls(leaf->block.pub.hCertStore, &crl_keep);
      if (hAdditionalStore) collect_crls(hAdditionalStore, &crl_keep);
      for (auto& c : crl_keep) X509_STORE_add_crl(trust.get(), c->crl.get());
    }

    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), trust.get(), leaf_data->x509.get(), untrusted.get()))
      throw std::bad_alloc();
    BuildState state;
    state.data.emplace(leaf_data->x509.get(), leaf_data.get());
    for (const auto& held : {&anchors, &pool})
      for (PCCERT_CONTEXT c : held->contexts()) {
        const CertData* d = cert_entry_of(c)->data.get();
        state.data.emplace(d->x509.get(), d);
      }
    // State and callback must be in place before X509_verify_cert runs, or its errors would go
    // unrecorded.
    X509_STORE_CTX_set_app_data(ctx.get(), &state);
    X509_STORE_CTX_set_verify_cb(ctx.get(), record_errors);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(filetime_to_unix(pTime ? *pTime : filetime_now())));
    unsigned long vflags = 0;
    // CRL_CHECK_ALL extends CRL_CHECK to the whole chain and has no effect without it. If the
    // caller asks for both scopes, the wider one wins.
    if (check_chain) vflags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    else if (check_end) vflags |= X509_V_FLAG_CRL_CHECK;
    if (vflags) X509_VERIFY_PARAM_set_flags(param, vflags);
    // The return value is not used, since the callback overrides every error; state.recorded holds
    // the findings.
    X509_verify_cert(ctx.get());

    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    const int n = built ? sk_X509_num(built) : 0;

    auto chain = std::make_unique<ChainData>();
    // If the verifier built nothing, the chain still has one element, the leaf, to carry the
    // errors.
    chain->elements.resize(static_cast<std::size_t>(n > 0 ? n : 1));
    DWORD chain_error = 0;
    for (int i = 0; i < static_cast<int>(chain->elements.size()); ++i) {
      CERT_CHAIN_ELEMENT& el = chain->elements[static_cast<std::size_t>(i)];
      el.cbSize = sizeof el;
      X509* x = n > 0 ? sk_X509_value(built, i) : leaf_data->x509.get();
      // The element's context: the certificate itself, or the store
      // certificate the verifier took.
      if (i == 0) {
        // The caller's own context is used, even if a store holds another one for the same
        // certificate.
        el.pCertContext = CertDuplicateCertificateContext(pCertContext);
      } else if (auto it = origin.find(x); it != origin.end()) {
        el.pCertContext = CertDuplicateCertificateContext(it->second);
      } else {
        // A certificate not found by address is re-encoded and given a fresh context. i2d_X509
        // allocates the buffer because der is null, so it is freed here.
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        if (len > 0) el.pCertContext = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len));
        OPENSSL_free(der);
        if (!el.pCertContext) throw std::bad_alloc();
      }
      const bool top = i == static_cast<int>(chain->elements.size()) - 1;
      const bool self_signed = X509_self_signed(x, 0) == 1;
      // A top certificate that is not self-signed gets neither bit, because its issuer is not in
      // the chain.
      if (self_signed) el.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED | CERT_TRUST_HAS_NAME_MATCH_ISSUER;
      else if (!top) el.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
      for (const auto& r : state.recorded) {
        if (r.depth != i) continue;
        // Self-signed roots have no issuer to ask about their revocation.
        if (top && self_signed && is_revocation_unknown(r.error)) continue;
        DWORD bits = status_of(r.error);
        // With an expired leaf under two good issuers, element 0 and the chain get the time bit
        // and the other elements stay clear. A missing issuer marks only the chain.
        if (bits == CERT_TRUST_IS_PARTIAL_CHAIN) chain_error |= bits;
        else el.TrustStatus.dwErrorStatus |= bits;
      }
      if (!usage_allows(x, usage)) el.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
      chain_error |= el.TrustStatus.dwErrorStatus;
    }
    // Addresses are taken only now that elements has its final size.
    for (auto& el : chain->elements) chain->element_ptrs.push_back(&el);

    chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->simple.TrustStatus.dwErrorStatus = chain_error;
    chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
    chain->simple.rgpElement = chain->element_ptrs.data();
    chain->simple_ptr = &chain->simple;
    CERT_CHAIN_CONTEXT& pub = chain->block.pub;
    pub.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    pub.TrustStatus.dwErrorStatus = chain_error;
    pub.cChain = 1;
    pub.rgpChain = &chain->simple_ptr;
    // The block becomes recognisable to chain_of here. Until the release below, the unique_ptr
    // still frees everything if something throws.
    chain->block.magic = kChainMagic;
    chain->block.data = chain.get();
    *ppChainContext = &chain.release()->block.pub;
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Returns the same pointer with the count raised, so each duplicate needs its own free.
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  ChainData* c = chain_of(pChainContext);
  if (!c) return nullptr;
  ++c->refs;
  return pChainContext;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  ChainData* c = chain_of(pChainContext);
  if (!c) return;
  // Decrement and test are one atomic step, so when two threads let go together only one sees zero
  // and deletes.
  if (--c->refs == 0) delete c;
}
