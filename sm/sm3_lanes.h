// Several independent SM3 messages at once, one per vector lane: the
// driver the vector variants share. Each lane runs its message's whole
// blocks straight from the caller's data, then its padded last one or two
// blocks from a buffer of its own; a lane that has finished is masked out of
// the remaining compressions. Internal linkage: each variant's file
// instantiates it with its own instruction set.
//
// An Engine has
//   static constexpr std::size_t kLanes;
//   using State = ...;                       // one chaining word, every lane
//   static void init(State s[8]);            // the IV in every lane
//   static void compress(State s[8], const std::uint8_t* const block[kLanes],
//                        std::uint32_t active);  // bit i: lane i takes its block
//   static void extract(const State s[8], std::uint32_t words[8][kLanes]);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
namespace sm3_lanes {

// Up to Engine::kLanes messages (count of them); each data[i] is non-null.
template <class Engine>
void digest_group(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
                  std::uint8_t (*out)[32]) {
  constexpr std::size_t N = Engine::kLanes;
  alignas(64) static constexpr std::uint8_t kNothing[64] = {};
  alignas(64) std::uint8_t tail[N][128];
  std::size_t full[N], total[N], most = 0;
  std::memset(tail, 0, sizeof tail);
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= count) {
      full[i] = total[i] = 0;
      continue;
    }
    full[i] = len[i] / 64;
    const std::size_t rest = len[i] % 64;
    std::memcpy(tail[i], data[i] + 64 * full[i], rest);
    tail[i][rest] = 0x80;
    const std::size_t tail_blocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = std::uint64_t(len[i]) << 3;
    for (int k = 0; k < 8; ++k)
      tail[i][64 * tail_blocks - 1 - k] = std::uint8_t(bits >> (8 * k));
    total[i] = full[i] + tail_blocks;
    if (total[i] > most) most = total[i];
  }
  typename Engine::State s[8];
  Engine::init(s);
  for (std::size_t b = 0; b < most; ++b) {
    const std::uint8_t* block[N];
    std::uint32_t active = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (b < full[i])
        block[i] = data[i] + 64 * b;
      else if (b < total[i])
        block[i] = tail[i] + 64 * (b - full[i]);
      else
        block[i] = kNothing;
      if (b < total[i]) active |= 1u << i;
    }
    Engine::compress(s, block, active);
  }
  std::uint32_t words[8][N];
  Engine::extract(s, words);
  for (std::size_t lane = 0; lane < count && lane < N; ++lane)
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t x = words[i][lane];
      out[lane][4 * i] = std::uint8_t(x >> 24);
      out[lane][4 * i + 1] = std::uint8_t(x >> 16);
      out[lane][4 * i + 2] = std::uint8_t(x >> 8);
      out[lane][4 * i + 3] = std::uint8_t(x);
    }
  volatile std::uint8_t* wipe = &tail[0][0];
  for (std::size_t i = 0; i < sizeof tail; ++i) wipe[i] = 0;
}

template <class Engine>
void digest_many(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
                 std::uint8_t (*out)[32]) {
  constexpr std::size_t N = Engine::kLanes;
  for (std::size_t i = 0; i < count; i += N)
    digest_group<Engine>(data + i, len + i, count - i < N ? count - i : N, out + i);
}

}  // namespace sm3_lanes
}  // namespace
