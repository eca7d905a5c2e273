// SM3, SM4 and SM2 of our own next to OpenSSL's EVP in the same process.
// Each job alternates short slices of ours and of OpenSSL's (a few hundred
// microseconds each) and keeps the fastest slice of each side, so that the
// ratio of the two minimum times holds on a noisy machine. The report ends
// with one line per job: OpenSSL's time divided by ours (above 1: ours is
// faster) and the target for the job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "bench/bench_util.h"
#include "sm/sm2.h"
#include "sm/sm2_field.h"
#include "sm/sm3.h"
#include "sm/sm4.h"
#include "sm/sm3_variant.h"
#include "sm/sm4_variant.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<unsigned char> random_data(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

// Time per call of f, over a slice of reps calls.
double slice(const std::function<void()>& f, int reps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps;
}

// Enough calls to make a slice of about 100 microseconds (at least one call).
int calibrate(const std::function<void()>& f) {
  int reps = 1;
  for (;;) {
    const double t = slice(f, reps) * reps;
    if (t > 50e3 || reps > (1 << 24)) return std::max(1, int(reps * 100e3 / std::max(t, 1.0)));
    reps *= 4;
  }
}

struct Job {
  const char* name;
  double target;  // required ratio OpenSSL time / ours
};

// Names of the jobs registered at run time (stable addresses).
std::deque<std::string>& names() {
  static std::deque<std::string> n;
  return n;
}

std::map<std::string, std::pair<double, double>>& results() {  // name -> (ours ns, OpenSSL ns)
  static std::map<std::string, std::pair<double, double>> r;
  return r;
}

void compare(benchmark::State& state, const char* name, const std::function<void()>& ours,
             const std::function<void()>& theirs, double bytes = 0) {
  const int reps_ours = calibrate(ours);
  const int reps_theirs = calibrate(theirs);
  double best_ours = 1e300, best_theirs = 1e300;
  for (auto _ : state) {
    best_ours = std::min(best_ours, slice(ours, reps_ours));
    best_theirs = std::min(best_theirs, slice(theirs, reps_theirs));
  }
  state.counters["zenq_ns"] = best_ours;
  state.counters["openssl_ns"] = best_theirs;
  state.counters["ratio"] = best_theirs / best_ours;
  if (bytes > 0) {
    state.counters["zenq_MBps"] = bytes / best_ours * 1e3;
    state.counters["openssl_MBps"] = bytes / best_theirs * 1e3;
  }
  results()[name] = {best_ours, best_theirs};
}

// --- SM3 ----------------------------------------------------------------------

void sm3_job(benchmark::State& state, const char* name, std::size_t size) {
  const auto data = random_data(size, 1);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  compare(
      state, name,
      [&] {
        sm3_digest(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
      },
      double(size));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void BM_sm3_64(benchmark::State& s) { sm3_job(s, "sm3_64B", 64); }
void BM_sm3_1k(benchmark::State& s) { sm3_job(s, "sm3_1KiB", 1024); }
void BM_sm3_16k(benchmark::State& s) { sm3_job(s, "sm3_16KiB", 16384); }

// One message on one variant against EVP's SM3.
void sm3_variant_job(benchmark::State& state, const std::string& name, const Sm3Variant* v,
                     std::size_t size) {
  const auto data = random_data(size, 1);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  compare(
      state, name.c_str(),
      [&] {
        sm3_digest_with(*v, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
      },
      double(size));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// Sixteen independent 1 KiB messages: the multi-message entry point against
// EVP's SM3 on each in turn.
void sm3_many_job(benchmark::State& state, const std::string& name, const Sm3Variant* v) {
  constexpr std::size_t kCount = 16, kSize = 1024;
  const auto data = random_data(kCount * kSize, 6);
  const void* ptrs[kCount];
  std::size_t lens[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    ptrs[i] = data.data() + i * kSize;
    lens[i] = kSize;
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[kCount][32];
  compare(
      state, name.c_str(),
      [&] {
        sm3_digest_many_with(*v, ptrs, lens, kCount, out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        for (std::size_t i = 0; i < kCount; ++i) {
          unsigned int len = 0;
          EVP_DigestInit_ex(ctx, md, nullptr);
          EVP_DigestUpdate(ctx, ptrs[i], kSize);
          EVP_DigestFinal_ex(ctx, out[i], &len);
        }
        benchmark::DoNotOptimize(out);
      },
      double(kCount * kSize));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// --- SM4: whole 16 KiB buffers through the library's cipher machinery -------------

void BM_sm4_16k(benchmark::State& state) {
  const auto data = random_data(16384, 2);
  const auto key = random_data(16, 3);
  std::vector<unsigned char> out(16384 + 16);
  EVP_CIPHER* openssl_ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ours_ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* theirs_ctx = EVP_CIPHER_CTX_new();
  auto encrypt = [&](EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher) {
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    benchmark::DoNotOptimize(out.data());
  };
  compare(
      state, "sm4_16KiB", [&] { encrypt(ours_ctx, GetSm4Cipher()); },
      [&] { encrypt(theirs_ctx, openssl_ecb); }, 16384.0);
  EVP_CIPHER_CTX_free(ours_ctx);
  EVP_CIPHER_CTX_free(theirs_ctx);
  EVP_CIPHER_free(openssl_ecb);
}

// ECB over a whole buffer on one variant: key expansion and the blocks, as
// against OpenSSL's EVP SM4-ECB (initialisation, update, final, no padding).
void sm4_variant_job(benchmark::State& state, const std::string& name, const Sm4Variant* v,
                     std::size_t size) {
  const auto data = random_data(size, 2);
  const auto key = random_data(16, 3);
  std::vector<unsigned char> out(size + 16);
  EVP_CIPHER* openssl_ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Sm4Key ks;
  compare(
      state, name.c_str(),
      [&] {
        sm4_set_key_with(*v, &ks, key.data());
        sm4_crypt_with(*v, &ks, false, data.data(), std::int64_t(size), out.data());
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        int n = 0, m = 0;
        EVP_EncryptInit_ex(ctx, openssl_ecb, nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(size));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(out.data());
      },
      double(size));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(openssl_ecb);
}

// --- SM2 ------------------------------------------------------------------------

struct Sm2Material {
  EVP_PKEY* key = nullptr;
  Sm2Curve* curve = nullptr;
  EC_POINT* point = nullptr;
  std::vector<unsigned char> pub;
  std::vector<unsigned char> message = random_data(1024, 4);
  std::vector<unsigned char> signature;  // DER, over Z || message
  unsigned char e[32];

  Sm2Material() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    curve = sm2_curve_new();
    pub.resize(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
    point = sm2_point_from_octets(curve, pub.data(), len);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key);
    std::size_t sig_len = 80;
    signature.resize(sig_len);
    EVP_DigestSign(md, signature.data(), &sig_len, message.data(), message.size());
    signature.resize(sig_len);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    unsigned char z[32];
    sm2_compute_z(curve, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, point, z);
    Sm3Context c;
    sm3_init(&c);
    sm3_update(&c, z, 32);
    sm3_update(&c, message.data(), std::uint32_t(message.size()));
    sm3_final(e, &c);
  }
  ~Sm2Material() {
    EC_POINT_free(point);
    sm2_curve_free(curve);
    EVP_PKEY_free(key);
  }
};

Sm2Material& material() {
  static Sm2Material m;
  return m;
}

// The digest is given: ours decodes the signature value and verifies on a
// curve made beforehand; OpenSSL verifies with a key context made beforehand.
void BM_sm2_verify_digest(benchmark::State& state) {
  Sm2Material& m = material();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(m.key, nullptr);
  EVP_PKEY_verify_init(pctx);
  BIGNUM* r = BN_new();
  BIGNUM* s = BN_new();
  int ok_ours = 1, ok_theirs = 1;
  compare(
      state, "sm2_verify_digest",
      [&] {
        ok_ours &= sm2_decode_signature(m.signature.data(), m.signature.size(), r, s) == 0 &&
                   sm2_verify(m.curve, m.point, m.e, r, s) == 1;
      },
      [&] {
        ok_theirs &=
            EVP_PKEY_verify(pctx, m.signature.data(), m.signature.size(), m.e, sizeof m.e) == 1;
      });
  if (!ok_ours || !ok_theirs) state.SkipWithError("a signature did not verify");
  BN_free(r);
  BN_free(s);
  EVP_PKEY_CTX_free(pctx);
}

// The whole verification of a message, as each side's callers do it: ours
// on a fresh curve (Z, SM3 over Z || M, decoding, verification); OpenSSL's
// digest-verify with the default identity on a fresh context.
void BM_sm2_verify_message(benchmark::State& state) {
  Sm2Material& m = material();
  int ok_ours = 1, ok_theirs = 1;
  compare(
      state, "sm2_verify_Z_SM3",
      [&] {
        Sm2Curve* curve = sm2_curve_new();
        ok_ours &= sm2_verify_message(curve, m.point, m.message.data(), m.message.size(),
                                      m.signature.data(), m.signature.size());
        sm2_curve_free(curve);
      },
      [&] {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(m.key, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, m.key);
        ok_theirs &= EVP_DigestVerify(md, m.signature.data(), m.signature.size(), m.message.data(),
                                      m.message.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
      });
  if (!ok_ours || !ok_theirs) state.SkipWithError("a signature did not verify");
}

// A 16-byte session key to a recipient, DER out: ours on a fresh curve as the
// envelope builder does, OpenSSL's EVP_PKEY_encrypt on a fresh context.
void BM_sm2_encrypt_16(benchmark::State& state) {
  Sm2Material& m = material();
  const auto session_key = random_data(16, 5);
  std::vector<unsigned char> out(256);
  compare(
      state, "sm2_encrypt_16B",
      [&] {
        Sm2Curve* curve = sm2_curve_new();
        ByteBuffer ct;
        sm2_encrypt(curve, m.point, session_key.data(), session_key.size(), &ct);
        benchmark::DoNotOptimize(ct.data());
        sm2_curve_free(curve);
      },
      [&] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m.key, nullptr);
        std::size_t len = 0;
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_encrypt(ctx, nullptr, &len, session_key.data(), session_key.size());
        EVP_PKEY_encrypt(ctx, out.data(), &len, session_key.data(), session_key.size());
        benchmark::DoNotOptimize(out.data());
        EVP_PKEY_CTX_free(ctx);
      });
}

// Z of the default identity. OpenSSL keeps its Z function internal; the
// counterpart does what it does with the public calls: the curve's a and b,
// the generator's and the key's affine coordinates, SM3 through EVP.
void BM_sm2_z(benchmark::State& state) {
  Sm2Material& m = material();
  EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
  // What OpenSSL's key object holds: the named group and the decoded point.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* pub = EC_POINT_new(group);
  EC_POINT_oct2point(group, pub, m.pub.data(), m.pub.size(), nullptr);
  unsigned char z[32];
  compare(
      state, "sm2_Z",
      [&] {
        sm2_compute_z(m.curve, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, m.point, z);
        benchmark::DoNotOptimize(z);
      },
      [&] {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        BN_CTX* bn = BN_CTX_new();
        BN_CTX_start(bn);
        BIGNUM* p = BN_CTX_get(bn);
        BIGNUM* a = BN_CTX_get(bn);
        BIGNUM* b = BN_CTX_get(bn);
        BIGNUM* x = BN_CTX_get(bn);
        BIGNUM* y = BN_CTX_get(bn);
        unsigned char buf[32];
        const unsigned char entl[2] = {0x00, 0x80};
        EVP_DigestInit(md, sm3);
        EVP_DigestUpdate(md, entl, 2);
        EVP_DigestUpdate(md, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN);
        EC_GROUP_get_curve(group, p, a, b, bn);
        BN_bn2binpad(a, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        BN_bn2binpad(b, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, bn);
        BN_bn2binpad(x, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        BN_bn2binpad(y, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        EC_POINT_get_affine_coordinates(group, pub, x, y, bn);
        BN_bn2binpad(x, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        BN_bn2binpad(y, buf, 32);
        EVP_DigestUpdate(md, buf, 32);
        EVP_DigestFinal(md, z, nullptr);
        BN_CTX_end(bn);
        BN_CTX_free(bn);
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(z);
      });
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  EVP_MD_free(sm3);
}

// The report's lines in order: the fixed jobs, then those registered per
// variant in main.
double sm4_target(const Sm4Variant& v);

std::vector<Job>& jobs() {
  static std::vector<Job> j = {
      {"sm3_64B", 0}, {"sm3_1KiB", 0}, {"sm3_16KiB", 1.5}, {"sm4_16KiB", sm4_target(sm4_variant())},
      {"sm2_verify_digest", 5.0}, {"sm2_verify_Z_SM3", 5.0}, {"sm2_encrypt_16B", 4.0}, {"sm2_Z", 0},
  };
  return j;
}

// The targets per SM4 variant: 5x with AES-NI or GFNI on 256-bit registers,
// 10x with GFNI and AVX-512, none for the portable code.
double sm4_target(const Sm4Variant& v) {
  if (v.level == SmLevel::portable) return 0;
  return v.level == SmLevel::avx512 ? 10.0 : 5.0;
}

void register_variant_jobs() {
  std::size_t m = 0;
  const Sm3Variant* const* sm3 = sm3_variants(&m);
  for (std::size_t i = 0; i < m; ++i) {
    const Sm3Variant* v = sm3[i];
    if (!sm3_variant_usable(*v)) continue;
    const double target = 1.5;
    for (const auto& [label, size] : {std::pair<const char*, std::size_t>{"16KiB", 16384},
                                      {"1MiB", 1 << 20}}) {
      const std::string name = std::string("sm3_") + label + "/" + v->name;
      jobs().push_back({names().emplace_back(name).c_str(), target});
      benchmark::RegisterBenchmark(("sm3/" + std::string(label) + "/" + v->name).c_str(),
                                   [name, v, size = size](benchmark::State& st) {
                                     sm3_variant_job(st, name, v, size);
                                   })
          ->Iterations(size > 100000 ? 60 : 1000)
          ->UseRealTime();
    }
    const std::string name = std::string("sm3_16x1KiB/") + v->name;
    jobs().push_back({names().emplace_back(name).c_str(), 0});
    benchmark::RegisterBenchmark(("sm3/16x1KiB_many/" + std::string(v->name)).c_str(),
                                 [name, v](benchmark::State& st) { sm3_many_job(st, name, v); })
        ->Iterations(1000)
        ->UseRealTime();
  }
  std::size_t n = 0;
  const Sm4Variant* const* variants = sm4_variants(&n);
  for (std::size_t i = 0; i < n; ++i) {
    const Sm4Variant* v = variants[i];
    if (!sm4_variant_usable(*v)) continue;
    for (const auto& [label, size] : {std::pair<const char*, std::size_t>{"16KiB", 16384},
                                      {"1MiB", 1 << 20}}) {
      const std::string name = std::string("sm4_ecb_") + label + "/" + v->name;
      jobs().push_back({names().emplace_back(name).c_str(), sm4_target(*v)});
      benchmark::RegisterBenchmark(("sm4/ecb_" + std::string(label) + "/" + v->name).c_str(),
                                   [name, v, size = size](benchmark::State& st) {
                                     sm4_variant_job(st, name, v, size);
                                   })
          ->Iterations(size > 100000 ? 60 : 1000)
          ->UseRealTime();
    }
  }
}

BENCHMARK(BM_sm3_64)->Name("sm3/64B")->Iterations(1000)->UseRealTime();
BENCHMARK(BM_sm3_1k)->Name("sm3/1KiB")->Iterations(1000)->UseRealTime();
BENCHMARK(BM_sm3_16k)->Name("sm3/16KiB")->Iterations(1000)->UseRealTime();
BENCHMARK(BM_sm4_16k)->Name("sm4/16KiB_via_EVP")->Iterations(1000)->UseRealTime();
BENCHMARK(BM_sm2_verify_digest)->Name("sm2/verify_digest_given")->Iterations(300)->UseRealTime();
BENCHMARK(BM_sm2_verify_message)->Name("sm2/verify_with_Z_and_SM3")->Iterations(300)->UseRealTime();
BENCHMARK(BM_sm2_encrypt_16)->Name("sm2/encrypt_16B_key")->Iterations(300)->UseRealTime();
BENCHMARK(BM_sm2_z)->Name("sm2/Z")->Iterations(1000)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nPaths of this process (ZENQ_CPU ceiling " << sm_level_name(sm_cpu_ceiling())
        << "): SM3 " << sm3_variant().name << ", SM4 " << sm4_variant().name << ", SM2 field "
        << sm2_field_path() << "\n";
    out << "Ratio of minimum times, OpenSSL / zenq (above 1: zenq faster)\n";
    for (const Job& job : jobs()) {
      const auto it = results().find(job.name);
      if (it == results().end()) continue;
      bench_util::put_ratio(out, job.name, 28, it->second.second / it->second.first, job.target);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  register_variant_jobs();
  RatioReporter reporter;
  return bench_util::run(argc, argv, reporter);
}
