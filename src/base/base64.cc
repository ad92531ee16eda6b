#include "base/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARNEL_BASE64_AVX2 1
#endif

#include "base/base64_for_test.h"

namespace varnel::base64 {
namespace {

constexpr uint8_t kB64Invalid = 0xFF;
constexpr uint8_t kB64Pad = 0xFE;
constexpr uint8_t kB64Skip = 0xFD;

constexpr std::array<uint8_t, 256> makeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kB64Invalid;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  t['='] = kB64Pad;
  t['\r'] = kB64Skip;
  t['\n'] = kB64Skip;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64 = makeBase64Table();

// One table per position in a group of four: OR-ing the four entries gives
// the group's three bytes in the low 24 bits, in memory order on a
// little-endian machine, and sets bit 24 when any of the four is not an
// alphabet character (padding and line breaks included).
constexpr uint32_t kGroupInvalid = 1u << 24;
constexpr std::array<std::array<uint32_t, 256>, 4> makeGroupTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int c = 0; c < 256; ++c) {
    uint32_t v = kBase64[c];
    if (v >= 64) {
      for (auto& table : t) table[c] = kGroupInvalid;
      continue;
    }
    t[0][c] = v << 2;
    t[1][c] = v >> 4 | (v & 0xF) << 12;
    t[2][c] = (v >> 2) << 8 | (v & 0x3) << 22;
    t[3][c] = v << 16;
  }
  return t;
}
constexpr auto kGroup = makeGroupTables();

#ifdef VARNEL_BASE64_AVX2
// Decodes 32 characters into 24 bytes per step while the next 32 are all
// alphabet characters and the output has room for a whole 32-byte store
// (its last 8 bytes are overwritten by the next step or trimmed). Stops at
// the first block that holds anything else, for the scalar code to go on.
//
// Each character is classified by a lookup on its high nibble and one on
// its low nibble: a character is in the alphabet exactly when the two
// lookups share no bit. A third lookup, on the high nibble ('/' moved to
// a slot of its own), gives what to add to turn the character into its
// six bits. The sextets are then joined pairwise by multiply-adds and the
// three bytes of each group put in order with byte and lane shuffles.
__attribute__((target("avx2"))) void decodeBlocksAVX2(const uint8_t* s, size_t n, size_t& i, uint8_t*& dst,
                                                      const uint8_t* dstEnd) {
  const __m256i lowClass = _mm256_setr_epi8(                     //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highClass = _mm256_setr_epi8(                    //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i toSextet = _mm256_setr_epi8(                        //
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  // Sextets a b c d to 16-bit (a << 6 | b), (c << 6 | d), then to 32-bit
  // a << 18 | b << 12 | c << 6 | d.
  const __m256i joinPairs = _mm256_set1_epi32(0x01400140);
  const __m256i joinQuads = _mm256_set1_epi32(0x00011000);
  const __m256i groupBytes = _mm256_setr_epi8(  //
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i laneWords = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (i + 32 <= n && dstEnd - dst >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // Bit 5 of `high` holds a bit of the neighbouring character; the
    // byte shuffles look only at bits 0-3 and 7, so it does no harm.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), slash);
    const __m256i low = _mm256_and_si256(in, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClass, low), _mm256_shuffle_epi8(highClass, high))) return;
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(in, slash));
    const __m256i sextets = _mm256_add_epi8(in, _mm256_shuffle_epi8(toSextet, slot));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(sextets, joinPairs), joinQuads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, groupBytes), laneWords);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    i += 32;
    dst += 24;
  }
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Decodes clean groups of four from s[i] on while at least `n - i >= 4`
// characters remain, stopping before the first group that holds anything
// else. Writes four bytes per group (the fourth is overwritten by the next
// group or trimmed), so the output needs one byte of room beyond its data.
void decodeCleanGroups(const uint8_t* s, size_t n, size_t& i, uint8_t*& dst) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 4 <= n) {
      uint32_t v = kGroup[0][s[i]] | kGroup[1][s[i + 1]] | kGroup[2][s[i + 2]] | kGroup[3][s[i + 3]];
      if (v & kGroupInvalid) return;
      std::memcpy(dst, &v, 4);
      dst += 3;
      i += 4;
    }
  } else {
    while (i + 4 <= n) {
      uint32_t a = kBase64[s[i]], b = kBase64[s[i + 1]], c = kBase64[s[i + 2]], d = kBase64[s[i + 3]];
      if ((a | b | c | d) & 0xC0) return;
      uint32_t v = a << 18 | b << 12 | c << 6 | d;
      dst[0] = static_cast<uint8_t>(v >> 16);
      dst[1] = static_cast<uint8_t>(v >> 8);
      dst[2] = static_cast<uint8_t>(v);
      dst += 3;
      i += 4;
    }
  }
}

Error base64Error(size_t offset) {
  return Error::New(ErrorKind::kInvalid,
                    fmt::format("illegal base64 data at input byte {}", offset));
}

// DecodeInto, with the vector steps or without them.
Error decodeInto(std::string_view text, std::vector<uint8_t>& out, [[maybe_unused]] bool vector) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t start = out.size();
  out.resize(start + n / 4 * 3 + 3);
  uint8_t* dst = out.data() + start;
  [[maybe_unused]] const uint8_t* dstEnd = out.data() + out.size();
  uint32_t quad[4];
  int q = 0;
  size_t i = 0;
  while (i < n) {
    if (q == 0) {
      // Clean groups of four, the bulk of any real image: whole blocks
      // first, then single groups up to whatever stopped the blocks.
#ifdef VARNEL_BASE64_AVX2
      if (vector) decodeBlocksAVX2(s, n, i, dst, dstEnd);
#endif
      decodeCleanGroups(s, n, i, dst);
      if (i >= n) break;
    }
    uint8_t v = kBase64[s[i]];
    if (v == kB64Skip) {
      ++i;
      continue;
    }
    if (v == kB64Invalid) return base64Error(i);
    if (v == kB64Pad) {
      // "xx==" or "xxx=": the group ends the data; only line breaks follow.
      if (q < 2) return base64Error(i);
      if (q == 2) {
        size_t j = i + 1;
        while (j < n && kBase64[s[j]] == kB64Skip) ++j;
        if (j >= n) return base64Error(n);
        if (s[j] != '=') return base64Error(j);
        i = j;
      }
      for (size_t j = i + 1; j < n; ++j) {
        if (kBase64[s[j]] != kB64Skip) return base64Error(j);
      }
      uint32_t val = quad[0] << 18 | quad[1] << 12 | (q == 3 ? quad[2] << 6 : 0);
      *dst++ = static_cast<uint8_t>(val >> 16);
      if (q == 3) *dst++ = static_cast<uint8_t>(val >> 8);
      q = 0;
      i = n;
      break;
    }
    quad[q++] = v;
    ++i;
    if (q == 4) {
      uint32_t val = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      dst[0] = static_cast<uint8_t>(val >> 16);
      dst[1] = static_cast<uint8_t>(val >> 8);
      dst[2] = static_cast<uint8_t>(val);
      dst += 3;
      q = 0;
    }
  }
  if (q != 0) return base64Error(n);
  out.resize(dst - out.data());
  return Error();
}

}  // namespace

Error DecodeInto(std::string_view text, std::vector<uint8_t>& out) {
#ifdef VARNEL_BASE64_AVX2
  return decodeInto(text, out, hasAVX2());
#else
  return decodeInto(text, out, false);
#endif
}

Error DecodeIntoScalarForTest(std::string_view text, std::vector<uint8_t>& out) {
  return decodeInto(text, out, false);
}

bool VectorDecoderForTest() {
#ifdef VARNEL_BASE64_AVX2
  return hasAVX2();
#else
  return false;
#endif
}

}  // namespace varnel::base64
