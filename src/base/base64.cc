#include "base/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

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

}  // namespace

Error DecodeInto(std::string_view text, std::vector<uint8_t>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t start = out.size();
  out.resize(start + n / 4 * 3 + 3);
  uint8_t* dst = out.data() + start;
  uint32_t quad[4];
  int q = 0;
  size_t i = 0;
  while (i < n) {
    if (q == 0) {
      // Clean groups of four, the bulk of any real image.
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

}  // namespace varnel::base64
