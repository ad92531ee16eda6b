// Byte and word helpers shared by the raster operations: pixel counts and
// bit ranges over rows in the MSB-first layout.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

// Whole-image scans are built once per instruction set the processor may
// offer and picked at load time: without it std::popcount becomes a library
// call per word, which costs more than the rest of a scan together. Helpers
// below are inline so that they take on the instruction set of the clone
// they are inlined into.
// Sanitizer and clang (fuzzing) builds keep the plain version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VARNEL_RASTER_SCAN __attribute__((target_clones("arch=x86-64-v3", "popcnt", "default")))
#else
#define VARNEL_RASTER_SCAN
#endif

namespace varnel::raster::bits {

// A big-endian 64-bit load: the first byte's MSB becomes bit 63, so pixel
// order equals bit order from the top.
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Big-endian load of the `n` (< 8) bytes at `p`, zero-padded on the right.
inline uint64_t LoadBE64Tail(const uint8_t* p, size_t n) {
  uint8_t tail[8] = {};
  std::memcpy(tail, p, n);
  return LoadBE64(tail);
}

// Number of set bits in `row`.
inline int64_t PopCount(std::span<const uint8_t> row) {
  int64_t n = 0;
  size_t i = 0;
  const uint8_t* p = row.data();
  for (; i + 8 <= row.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    n += std::popcount(v);
  }
  for (; i < row.size(); ++i) n += std::popcount(p[i]);
  return n;
}

// Number of set bits of `row` at pixel positions [from, to], both inclusive
// and inside the row.
inline int64_t PopCountRange(std::span<const uint8_t> row, int64_t from, int64_t to) {
  if (from > to) return 0;
  int64_t b0 = from >> 3, b1 = to >> 3;
  const uint8_t* p = row.data();
  uint8_t headMask = static_cast<uint8_t>(0xFFu >> (from & 7));
  uint8_t tailMask = static_cast<uint8_t>(0xFFu << (7 - (to & 7)));
  if (b0 == b1) return std::popcount(static_cast<uint8_t>(p[b0] & headMask & tailMask));
  int64_t n = std::popcount(static_cast<uint8_t>(p[b0] & headMask)) +
              std::popcount(static_cast<uint8_t>(p[b1] & tailMask));
  return n + PopCount(row.subspan(b0 + 1, b1 - b0 - 1));
}

inline void StoreBE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// ORs `len` bits of `src` starting at bit `srcOff` into `dst` at bit
// `dstOff`, MSB first. Reads stay below `srcBytes` and writes below
// `dstBytes`; the caller keeps both bit ranges inside their buffers.
inline void OrBits(const uint8_t* src, int64_t srcBytes, int64_t srcOff, uint8_t* dst,
                   int64_t dstBytes, int64_t dstOff, int64_t len) {
  if ((srcOff & 7) == 0 && (dstOff & 7) == 0) {
    int64_t whole = len >> 3;
    std::memcpy(dst + (dstOff >> 3), src + (srcOff >> 3), whole);
    srcOff += whole * 8;
    dstOff += whole * 8;
    len -= whole * 8;
  }
  // 56 bits a step while a whole word can be read and written.
  while (len >= 56 && (srcOff >> 3) + 8 <= srcBytes && (dstOff >> 3) + 8 <= dstBytes) {
    uint64_t v = (LoadBE64(src + (srcOff >> 3)) << (srcOff & 7)) & ~uint64_t{0xFF};
    uint8_t* d = dst + (dstOff >> 3);
    StoreBE64(d, LoadBE64(d) | (v >> (dstOff & 7)));
    srcOff += 56;
    dstOff += 56;
    len -= 56;
  }
  while (len > 0) {
    int64_t n = std::min<int64_t>(len, 8 - (dstOff & 7));
    int64_t i = srcOff >> 3;
    unsigned window = static_cast<unsigned>(src[i]) << 8;
    if (i + 1 < srcBytes) window |= src[i + 1];
    unsigned taken = ((window << (srcOff & 7)) & 0xFFFFu) >> (16 - n);
    dst[dstOff >> 3] |= static_cast<uint8_t>(taken << (8 - (dstOff & 7) - n));
    srcOff += n;
    dstOff += n;
    len -= n;
  }
}

}  // namespace varnel::raster::bits
