// SM3's compression for one message on x86-64 with BMI2: the rounds in
// scalar registers, written in assembly one round at a time, and the message
// expansion four words at a time in 128-bit vector registers, interleaved
// with the rounds. Included by the variant files, each compiled for its own
// instructions; everything here has internal linkage so that no copy built
// for one instruction set is linked into another.
//
// The rounds form one chain of dependences. From one TT2 to the next it runs
// through P0 (two rotations in parallel, two XORs), the addition of E into
// SS1, SS1's rotation and the addition of SS1 to GG + H + W: six one-cycle
// steps. GG of rounds 16..63 would add two more (an AND and an XOR after E);
// it is computed instead from the two halves of E = x ^ r, x being TT2 and
// r = TT2 <<< 9 ^ TT2 <<< 17, which are ready before E:
//   GG = (E & m) ^ G = ((x & m) ^ G) ^ (r & m),  m = F ^ G,
// so that GG + H + W is ready with SS1. The A chain (A <<< 12, + T_j, + E,
// <<< 7, ^ A <<< 12, + FF + D + W') has six steps as well, so six cycles a
// round is the bound of any scalar schedule; this code runs at about 6.4 on
// an AMD Zen 5, where OpenSSL's C reaches about 7.9. Vector registers do not
// shorten the chain there: their simple integer operations take two cycles.
//
// The expansion has a chain of its own of about twenty vector steps per four
// words; it is computed sixteen rounds ahead of its first use and fills vector
// slots that the rounds leave idle, so that the scalar units and the front
// end serve the rounds alone (the same rounds with the expansion in scalar
// code, or in AVX2 registers where a rotation takes three instructions, ran
// slower than the portable compression). W and W' reach the rounds through a
// stack array, as memory operands of the additions.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {
namespace sm3_x86 {

using u32 = std::uint32_t;

constexpr u32 rotl32(u32 x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// T_j <<< j, as the signed displacement of a LEA.
template <int J>
inline constexpr std::int32_t kT = std::int32_t(rotl32(J < 16 ? 0x79CC4519u : 0x7A879D8Au, J));

// SS1 = (A <<< 12 + T_j + E) <<< 7 into t1; D += SS1 ^ A <<< 12.
#define SM3X_SS                                                                           \
  "rorxl $20, %[A], %[t0]\n\t" "leal %c[T](%q[t0]), %[t1]\n\t" "addl %[E], %[t1]\n\t"   \
  "rorxl $25, %[t1], %[t1]\n\t" "xorl %[t1], %[t0]\n\t" "addl %[t0], %[D]\n\t"
// B <<< 9 and F <<< 19 (rorx by 23 and 13).
#define SM3X_TAIL "rorxl $23, %[B], %[B]\n\t" "rorxl $13, %[F], %[F]"
// FF = A ^ B ^ C and GG = E ^ F ^ G; D = FF + D + W' + SS2, H = GG + H + W + SS1.
#define SM3X_XOR_BODY                                                                     \
  "movl %[B], %[t0]\n\t" "xorl %[C], %[t0]\n\t" "xorl %[A], %[t0]\n\t"                    \
  "addl %[t0], %[D]\n\t" "addl %[wp], %[D]\n\t" SM3X_SS                                   \
  "movl %[F], %[t0]\n\t" "xorl %[G], %[t0]\n\t" "xorl %[E], %[t0]\n\t"                    \
  "addl %[w], %[H]\n\t" "addl %[t0], %[H]\n\t" "addl %[t1], %[H]\n\t"

// Rounds 0..15. D becomes TT1 and H P0(TT2); with Halves (round 15), px
// also receives TT2 and pr TT2 <<< 9 ^ TT2 <<< 17 for round 16.
template <int J, bool Halves>
inline void round_xor(u32 A, u32& B, u32 C, u32& D, u32 E, u32& F, u32 G, u32& H, u32& px,
                      u32& pr, const u32* w, const u32* wp) {
  u32 t0, t1;
  if constexpr (!Halves) {
    (void)px;
    (void)pr;
    asm(SM3X_XOR_BODY
        "rorxl $23, %[H], %[t0]\n\t" "rorxl $15, %[H], %[t1]\n\t" "xorl %[t1], %[t0]\n\t"
        "xorl %[t0], %[H]\n\t" SM3X_TAIL
        : [D] "+r"(D), [H] "+r"(H), [B] "+r"(B), [F] "+r"(F), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [A] "r"(A), [C] "r"(C), [E] "r"(E), [G] "r"(G), [w] "m"(w[J]), [wp] "m"(wp[J]),
          [T] "i"(kT<J>));
  } else {
    asm(SM3X_XOR_BODY
        "rorxl $23, %[H], %[pr]\n\t" "rorxl $15, %[H], %[t1]\n\t" "xorl %[t1], %[pr]\n\t"
        "movl %[H], %[px]\n\t" "xorl %[pr], %[H]\n\t" SM3X_TAIL
        : [D] "+r"(D), [H] "+r"(H), [B] "+r"(B), [F] "+r"(F), [px] "=&r"(px), [pr] "=&r"(pr),
          [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [A] "r"(A), [C] "r"(C), [E] "r"(E), [G] "r"(G), [w] "m"(w[J]), [wp] "m"(wp[J]),
          [T] "i"(kT<J>));
  }
}

// Rounds 16..63: FF = (A & (B ^ C)) ^ (B & C), the majority; GG from the
// halves px, pr of E as above, which the round then replaces by the halves
// of its own new E.
template <int J>
inline void round_maj(u32 A, u32& B, u32 C, u32& D, u32 E, u32& F, u32 G, u32& H, u32& px,
                      u32& pr, const u32* w, const u32* wp) {
  u32 t0, t1;
  asm("movl %[F], %[t0]\n\t" "xorl %[G], %[t0]\n\t" "andl %[t0], %[px]\n\t"
      "xorl %[G], %[px]\n\t" "andl %[t0], %[pr]\n\t" "xorl %[pr], %[px]\n\t"
      "addl %[w], %[H]\n\t" "addl %[px], %[H]\n\t"
      "movl %[B], %[t0]\n\t" "xorl %[C], %[t0]\n\t" "andl %[A], %[t0]\n\t"
      "movl %[B], %[t1]\n\t" "andl %[C], %[t1]\n\t" "xorl %[t1], %[t0]\n\t"
      "addl %[t0], %[D]\n\t" "addl %[wp], %[D]\n\t" SM3X_SS
      "addl %[t1], %[H]\n\t"
      "rorxl $23, %[H], %[pr]\n\t" "rorxl $15, %[H], %[t1]\n\t" "xorl %[t1], %[pr]\n\t"
      "movl %[H], %[px]\n\t" "xorl %[pr], %[H]\n\t" SM3X_TAIL
      : [D] "+r"(D), [H] "+r"(H), [B] "+r"(B), [F] "+r"(F), [px] "+r"(px), [pr] "+r"(pr),
        [t0] "=&r"(t0), [t1] "=&r"(t1)
      : [A] "r"(A), [C] "r"(C), [E] "r"(E), [G] "r"(G), [w] "m"(w[J]), [wp] "m"(wp[J]),
        [T] "i"(kT<J>));
}
#undef SM3X_XOR_BODY
#undef SM3X_SS
#undef SM3X_TAIL

// Four rounds from J on; the eight registers are renamed rather than moved
// (after a round D holds the new A and H the new E).
template <int J>
inline void rounds4(u32& a, u32& b, u32& c, u32& d, u32& e, u32& f, u32& g, u32& h, u32& px,
                    u32& pr, const u32* w, const u32* wp) {
  if constexpr (J < 16) {
    round_xor<J, false>(a, b, c, d, e, f, g, h, px, pr, w, wp);
    round_xor<J + 1, false>(d, a, b, c, h, e, f, g, px, pr, w, wp);
    round_xor<J + 2, false>(c, d, a, b, g, h, e, f, px, pr, w, wp);
    round_xor<J + 3, J + 3 == 15>(b, c, d, a, f, g, h, e, px, pr, w, wp);
  } else {
    round_maj<J>(a, b, c, d, e, f, g, h, px, pr, w, wp);
    round_maj<J + 1>(d, a, b, c, h, e, f, g, px, pr, w, wp);
    round_maj<J + 2>(c, d, a, b, g, h, e, f, px, pr, w, wp);
    round_maj<J + 3>(b, c, d, a, f, g, h, e, px, pr, w, wp);
  }
}

using X = __m128i;

// The expansion's word operations on one instruction set: Ops::rol<N>(x)
// and Ops::xor3(a, b, c).
template <class Ops>
inline X p1(X x) {
  return Ops::xor3(x, Ops::template rol<15>(x), Ops::template rol<23>(x));
}

// W[4k..4k+3] from the four groups before it (q4 = W[4k-16..4k-13], ...,
// q1 = W[4k-4..4k-1]). The last word depends on the first: it is computed
// first without W[4k] <<< 15 inside its P1 and then corrected by
// P1(W[4k] <<< 15), P1 being linear.
template <class Ops>
inline X expand4(X q4, X q3, X q2, X q1) {
  const X w13 = _mm_alignr_epi8(q3, q4, 12);
  const X w9 = _mm_alignr_epi8(q2, q3, 12);
  const X w6 = _mm_alignr_epi8(q1, q2, 8);
  const X w3 = _mm_srli_si128(q1, 4);
  X r = Ops::xor3(q4, w9, Ops::template rol<15>(w3));
  r = Ops::xor3(p1<Ops>(r), Ops::template rol<7>(w13), w6);
  return _mm_xor_si128(r, p1<Ops>(Ops::template rol<15>(_mm_slli_si128(r, 12))));
}

// Compresses nblocks consecutive 64-byte blocks into v; reg receives the
// working registers A..H after the last block, as the portable code leaves
// them.
template <class Ops>
void compress_blocks(u32 v[8], u32 reg[8], const std::uint8_t* data, std::size_t nblocks) {
  const X swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  u32 a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  u32 A = reg[0], B = reg[1], C = reg[2], D = reg[3], E = reg[4], F = reg[5], G = reg[6],
      H = reg[7];
  for (; nblocks > 0; --nblocks, data += 64) {
    alignas(16) u32 w[68], wp[64];
    X q[17];
    for (int i = 0; i < 4; ++i) {
      q[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const X*>(data + 16 * i)), swap);
      _mm_store_si128(reinterpret_cast<X*>(w + 4 * i), q[i]);
    }
    // Group k of W, and group k of W' (W'[j] = W[j] ^ W[j + 4]).
    auto ex = [&](int k) {
      q[k] = expand4<Ops>(q[k - 4], q[k - 3], q[k - 2], q[k - 1]);
      _mm_store_si128(reinterpret_cast<X*>(w + 4 * k), q[k]);
    };
    auto xp = [&](int k) {
      _mm_store_si128(reinterpret_cast<X*>(wp + 4 * k), _mm_xor_si128(q[k], q[k + 1]));
    };
    A = a; B = b; C = c; D = d; E = e; F = f; G = g; H = h;
    u32 px = 0, pr = 0;
    ex(4); ex(5); xp(0); xp(1); xp(2); xp(3);
    rounds4<0>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(6); xp(4);
    rounds4<4>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(7); xp(5);
    rounds4<8>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(8); xp(6);
    rounds4<12>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(9); xp(7);
    rounds4<16>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(10); xp(8);
    rounds4<20>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(11); xp(9);
    rounds4<24>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(12); xp(10);
    rounds4<28>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(13); xp(11);
    rounds4<32>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(14); xp(12);
    rounds4<36>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(15); xp(13);
    rounds4<40>(A, B, C, D, E, F, G, H, px, pr, w, wp); ex(16); xp(14);
    rounds4<44>(A, B, C, D, E, F, G, H, px, pr, w, wp); xp(15);
    rounds4<48>(A, B, C, D, E, F, G, H, px, pr, w, wp);
    rounds4<52>(A, B, C, D, E, F, G, H, px, pr, w, wp);
    rounds4<56>(A, B, C, D, E, F, G, H, px, pr, w, wp);
    rounds4<60>(A, B, C, D, E, F, G, H, px, pr, w, wp);
    a ^= A; b ^= B; c ^= C; d ^= D; e ^= E; f ^= F; g ^= G; h ^= H;
  }
  v[0] = a; v[1] = b; v[2] = c; v[3] = d; v[4] = e; v[5] = f; v[6] = g; v[7] = h;
  reg[0] = A; reg[1] = B; reg[2] = C; reg[3] = D; reg[4] = E; reg[5] = F; reg[6] = G; reg[7] = H;
}

}  // namespace sm3_x86
}  // namespace
#endif
