// Constant-time check of the code that handles secrets, run under valgrind's
// memcheck: the secret inputs are marked undefined, so memcheck reports
// every conditional jump and every memory address that depends on them. The
// outputs are marked defined again before the program looks at them.
//
// Checked: SM2 scalar multiplication by a secret (variable and fixed base,
// as encryption's k and the key checks use them), the affine conversion of
// the result, the field inversion; SM3 over secret bytes (the key
// derivation of encryption), one message and several at once; SM4's key
// expansion and the block functions on every vector variant the processor
// runs under valgrind, ECB and CBC decryption. The portable SM4 variant is table-driven (its lookups are
// indexed by key and data bytes): it serves as the control that shows the
// check is live, and must be reported.
//
// Exit status: 0 when every checked part is clean and the control is
// caught, 1 otherwise; 77 (skipped) when not run under valgrind.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sm/sm2_field.h"
#include "sm/sm3.h"
#include "sm/sm3_variant.h"
#include "sm/sm4.h"
#include "sm/sm4_variant.h"

namespace {

template <class T>
void secret(T* p, std::size_t n = sizeof(T)) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <class T>
void reveal(T* p, std::size_t n = sizeof(T)) {
  VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void fill(std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = std::uint8_t(seed >> 16);
  }
}

void check_sm2() {
  std::uint8_t k[32], x[32], y[32];
  Sm2Jacobian g, r;
  sm2_point_generator(&g);
  for (std::uint32_t round = 0; round < 3; ++round) {
    fill(k, sizeof k, 7 + round);
    if (round == 2) std::memset(k, 0xFF, sizeof k);  // above n: reduced inside
    secret(k, sizeof k);
    sm2_scalar_mul_base(&r, k);
    bool finite = sm2_point_to_affine_bytes(&r, x, y);
    reveal(&finite);
    reveal(x, sizeof x);
    sm2_scalar_mul(&r, &g, k);
    finite = sm2_point_to_affine_bytes(&r, x, y);
    reveal(&finite);
    Sm2Fe a, inv;
    std::memcpy(&a, k, sizeof a);
    sm2_fe_inv(&inv, &a);
  }
  std::printf("ct: SM2 scalar multiplication, affine conversion, inversion (field %s)\n",
              sm2_field_path());
}

void check_sm3() {
  std::uint8_t data[200], out[32];
  fill(data, sizeof data, 3);
  secret(data, sizeof data);
  sm3_digest(data, sizeof data, out);
  Sm3Context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, data, 64);
  sm3_update(&ctx, data + 64, 100);
  sm3_final(out, &ctx);
  reveal(out, sizeof out);
  // Several messages at once (the lanes' lengths are public).
  const void* messages[9];
  std::size_t lengths[9];
  for (int i = 0; i < 9; ++i) {
    messages[i] = data + 10 * i;
    lengths[i] = std::size_t(12 * i);  // within the 200 bytes
  }
  std::uint8_t many[9][32];
  sm3_digest_many(messages, lengths, 9, many);
  reveal(many, sizeof many);
  std::printf("ct: SM3 (%s)\n", sm3_variant().name);
}

void check_sm4() {
  std::size_t n = 0;
  const Sm4Variant* const* variants = sm4_variants(&n);
  int checked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Sm4Variant& v = *variants[i];
    if (v.level == SmLevel::portable || !sm4_variant_usable(v)) continue;
    std::uint8_t key[16], data[16 * 70], out[sizeof data], iv[16] = {};
    fill(key, sizeof key, 11);
    fill(data, sizeof data, 13);
    secret(key, sizeof key);
    secret(data, sizeof data);
    Sm4Key ks;
    sm4_set_key_with(v, &ks, key);
    for (std::size_t blocks : {1u, 7u, 8u, 33u, 70u}) {
      sm4_crypt_with(v, &ks, false, data, std::int64_t(16 * blocks), out);
      sm4_crypt_with(v, &ks, true, out, std::int64_t(16 * blocks), out);
    }
    if (&v == &sm4_variant()) sm4_cbc_decrypt(&ks, iv, data, sizeof data, out);
    reveal(out, sizeof out);
    std::printf("ct: SM4 %s\n", v.name);
    ++checked;
  }
  if (checked == 0) std::printf("ct: no SM4 vector variant runs here\n");
}

// The portable SM4 on a secret key and block: its table lookups must be
// reported.
void control() {
  std::uint8_t key[16], block[16];
  fill(key, sizeof key, 17);
  fill(block, sizeof block, 19);
  secret(key, sizeof key);
  secret(block, sizeof block);
  std::size_t n = 0;
  const Sm4Variant& portable = *sm4_variants(&n)[0];
  Sm4Key ks;
  sm4_set_key_with(portable, &ks, key);
  sm4_crypt_with(portable, &ks, false, block, 16, block);
  reveal(block, sizeof block);
}

// Runs one part and counts the reports memcheck made during it.
unsigned reports_of(void (*part)()) {
  const unsigned before = VALGRIND_COUNT_ERRORS;
  part();
  return VALGRIND_COUNT_ERRORS - before;
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::printf("ct: not under valgrind, nothing checked\n");
    return 77;
  }
  int failed = 0;
  const struct {
    const char* name;
    void (*run)();
  } parts[] = {{"SM2", check_sm2}, {"SM3", check_sm3}, {"SM4", check_sm4}};
  for (const auto& part : parts) {
    const unsigned n = reports_of(part.run);
    if (n != 0) {
      std::printf("ct: %s: %u secret-dependent branches or addresses\n", part.name, n);
      failed = 1;
    }
  }
  std::printf("ct: control (portable SM4, table-driven; reports expected below)\n");
  if (reports_of(control) == 0) {
    std::printf("ct: the control was not caught: the check is not working\n");
    failed = 1;
  }
  std::printf(failed ? "ct: FAILED\n" : "ct: all checked code is constant time\n");
  return failed;
}
