#include "history/history_image.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARNEL_PACK_AVX2 1
#endif

#include "history/history_image_for_test.h"

namespace varnel::history {

namespace {

constexpr std::string_view kImageMagic = "VRI2";
// Earlier versions: rows with ink stored whole.
constexpr std::string_view kWholeRowsMagic = "VRI1";
constexpr size_t kImageHeader = 12;
constexpr int64_t kMaxDimension = int64_t{1} << 30;
constexpr size_t kGroupBytes = 4;

void put32(uint8_t* out, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

uint64_t get32(std::string_view in, size_t at) {
  uint64_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

// Row maps (of the earlier layout) number their bits from the most
// significant, group masks from the least (as vector compares give them).
bool bitAt(std::string_view map, size_t i) { return ((static_cast<uint8_t>(map[i / 8]) >> (7 - i % 8)) & 1) != 0; }
// The group of row bytes at `p`, `have` (1 to 4) of them, zero-padded.
uint32_t loadGroup(const uint8_t* p, size_t have) {
  uint32_t v = 0;
  std::memcpy(&v, p, have);
  return v;
}

Result<raster::RasterImagePtr> bad(std::string_view why) {
  return Fail(Error::New(ErrorKind::kInvalid, "history image: " + std::string(why)));
}

// The rows stored whole after the row map, as earlier versions wrote them.
Result<raster::RasterImagePtr> unpackWholeRows(std::string_view map, std::string_view rowData, size_t n,
                                               raster::RasterImagePtr img) {
  const size_t rows = static_cast<size_t>(img->Height);
  size_t storedRows = 0;
  for (size_t y = 0; y < rows; ++y) storedRows += bitAt(map, y) ? 1 : 0;
  if (rowData.size() != storedRows * n) return bad("rows do not match the row map");
  img->Content.assign(rows * n, 0);
  size_t from = 0;
  for (size_t y = 0; y < rows; ++y) {
    if (!bitAt(map, y)) continue;
    std::memcpy(img->Content.data() + y * n, rowData.data() + from, n);
    from += n;
  }
  return img;
}

// The image's difference stream (see the header): the group mask, then
// the kept groups.
Result<raster::RasterImagePtr> unpackDifferences(std::string_view data, size_t n, raster::RasterImagePtr img) {
  const size_t total = n * static_cast<size_t>(img->Height);
  const size_t groups = (total + kGroupBytes - 1) / kGroupBytes;
  const size_t maskBytes = (groups + 7) / 8;
  if (data.size() < maskBytes) return bad("groups missing");
  std::string_view mask = data.substr(0, maskBytes);
  img->Content.assign(total, 0);
  uint8_t* out = img->Content.data();
  const size_t wholeGroups = total / kGroupBytes;  // groups with no padding
  size_t at = maskBytes;
  // A receipt is mostly white: its mask is mostly zero bytes, skipped eight
  // groups at a time, and the kept groups of a byte are found by their bits.
  for (size_t b = 0; b < maskBytes; ++b) {
    for (unsigned bits = static_cast<uint8_t>(mask[b]); bits != 0; bits &= bits - 1) {
      const size_t g = b * 8 + static_cast<size_t>(std::countr_zero(bits));
      if (g >= groups) return bad("group beyond the image");
      if (data.size() - at < kGroupBytes) return bad("groups missing");
      if (g < wholeGroups) {
        std::memcpy(out + g * kGroupBytes, data.data() + at, kGroupBytes);
      } else {
        for (size_t i = 0; i < kGroupBytes; ++i) {
          const uint8_t d = static_cast<uint8_t>(data[at + i]);
          if (g * kGroupBytes + i < total) {
            out[g * kGroupBytes + i] = d;
          } else if (d != 0) {
            return bad("padding is not white");
          }
        }
      }
      at += kGroupBytes;
    }
  }
  if (at != data.size()) return bad("groups do not match their mask");
  // Each row is its difference XOR-ed with the row above, already whole;
  // row by row, so that the compiler sees two rows that do not overlap.
  for (size_t y = n; y < total; y += n) {
    uint8_t* __restrict row = out + y;
    const uint8_t* __restrict above = out + y - n;
    for (size_t i = 0; i < n; ++i) row[i] ^= above[i];
  }
  return img;
}

// The image's bytes as one stream, each byte XOR-ed with the byte one row
// above it (the first row with white): group `g` of that stream, bytes
// 4g to 4g+3, those past the end read as zero.
uint32_t differenceGroup(const uint8_t* content, size_t n, size_t total, size_t g) {
  const size_t from = g * kGroupBytes;
  if (from >= n && from + kGroupBytes <= total) {
    return loadGroup(content + from, kGroupBytes) ^ loadGroup(content + from - n, kGroupBytes);
  }
  uint8_t bytes[kGroupBytes] = {};
  for (size_t i = 0; i < kGroupBytes && from + i < total; ++i) {
    const size_t at = from + i;
    bytes[i] = static_cast<uint8_t>(content[at] ^ (at >= n ? content[at - n] : 0));
  }
  return loadGroup(bytes, kGroupBytes);
}

// Groups [first, last) one at a time: the kept ones written from `at` on
// (a whole group is written whether kept or not), their bits set in the
// mask bytes from first / 8 on (`first` a multiple of 8). Returns where
// the kept groups end.
uint8_t* packGroups(const uint8_t* content, size_t n, size_t total, size_t first, size_t last, uint8_t* mask,
                    uint8_t* at) {
  unsigned bits = 0;
  size_t g = first;
  for (; g < last; ++g) {
    const uint32_t d = differenceGroup(content, n, total, g);
    std::memcpy(at, &d, kGroupBytes);
    const bool kept = d != 0;
    at += kept ? kGroupBytes : 0;
    bits |= static_cast<unsigned>(kept) << (g % 8);
    if (g % 8 == 7) {
      mask[g / 8] = static_cast<uint8_t>(bits);
      bits = 0;
    }
  }
  if (g % 8 != 0) mask[g / 8] = static_cast<uint8_t>(bits);
  return at;
}

#ifdef VARNEL_PACK_AVX2
// For each 8-bit mask, the indices of its set bits in order: the lane
// permutation that moves the kept groups of a 32-byte step to its front.
constexpr std::array<std::array<int32_t, 8>, 256> makeCompressTable() {
  std::array<std::array<int32_t, 8>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1 << i)) t[m][k++] = i;
    }
  }
  return t;
}
alignas(32) constexpr auto kCompress = makeCompressTable();

// The 32-byte steps [first, last) of the stream, eight groups each, as
// packGroups does them: one compare gives the step's mask byte, one
// permutation packs its kept groups together. Every step must lie at or
// after the second row. Writes 32 bytes at `at` per step; returns where
// the kept groups end.
__attribute__((target("avx2"))) uint8_t* packStepsAVX2(const uint8_t* content, size_t n, size_t first, size_t last,
                                                       uint8_t* mask, uint8_t* at) {
  const __m256i zero = _mm256_setzero_si256();
  for (size_t s = first; s < last; ++s) {
    const uint8_t* p = content + 32 * s;
    const __m256i d = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - n)));
    const unsigned same = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, zero))));
    const unsigned kept = ~same & 0xFFu;
    mask[s] = static_cast<uint8_t>(kept);
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress[kept].data()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_permutevar8x32_epi32(d, order));
    at += kGroupBytes * static_cast<size_t>(std::popcount(kept));
  }
  return at;
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::string packImage(const raster::RasterImage& img, [[maybe_unused]] bool vector) {
  const int64_t rowBytes = img.RowBytes();
  const int64_t dataRows = img.DataRows();
  if (rowBytes == 0 || dataRows <= 0) return {};
  const size_t n = static_cast<size_t>(rowBytes);
  const size_t rows = static_cast<size_t>(dataRows);
  const size_t total = n * rows;
  const size_t groups = (total + kGroupBytes - 1) / kGroupBytes;
  const size_t maskBytes = (groups + 7) / 8;
  const uint8_t* content = img.Content.data();
  std::string out;
  // Sized for the worst case (every group kept), written once, then cut to
  // what was written; a vector step stores 32 bytes whatever it keeps.
  out.resize_and_overwrite(kImageHeader + maskBytes + groups * kGroupBytes + 32, [&](char* buf, size_t) {
    uint8_t* const begin = reinterpret_cast<uint8_t*>(buf);
    std::memcpy(begin, kImageMagic.data(), 4);
    put32(begin + 4, static_cast<uint64_t>(img.Width));
    put32(begin + 8, rows);
    uint8_t* const mask = begin + kImageHeader;
    uint8_t* at = mask + maskBytes;
    size_t g = 0;
#ifdef VARNEL_PACK_AVX2
    if (vector) {
      // The steps that lie wholly in the second row or later, and wholly
      // in the image; the first row and the end go one group at a time.
      const size_t firstStep = (n + 31) / 32;
      const size_t lastStep = total / 32;
      if (firstStep < lastStep) {
        at = packGroups(content, n, total, 0, firstStep * 8, mask, at);
        at = packStepsAVX2(content, n, firstStep, lastStep, mask, at);
        g = lastStep * 8;
      }
    }
#endif
    at = packGroups(content, n, total, g, groups, mask, at);
    return static_cast<size_t>(at - begin);
  });
  return out;
}

}  // namespace

std::string PackImage(const raster::RasterImage& img) {
#ifdef VARNEL_PACK_AVX2
  return packImage(img, hasAVX2());
#else
  return packImage(img, false);
#endif
}

std::string PackImageWithoutVectorForTest(const raster::RasterImage& img) { return packImage(img, false); }

Result<raster::RasterImagePtr> UnpackImage(std::string_view in) {
  if (in.size() < kImageHeader) return bad("bad header");
  const std::string_view magic = in.substr(0, 4);
  if (magic != kImageMagic && magic != kWholeRowsMagic) return bad("bad header");
  const int64_t width = static_cast<int64_t>(get32(in, 4));
  const int64_t height = static_cast<int64_t>(get32(in, 8));
  if (width <= 0 || width % 8 != 0 || width > kMaxDimension || height > kMaxDimension) return bad("bad size");
  const size_t n = static_cast<size_t>(width / 8);
  const size_t rows = static_cast<size_t>(height);
  auto img = std::make_shared<raster::RasterImage>();
  img->Width = width;
  img->Height = height;
  if (magic == kImageMagic) return unpackDifferences(in.substr(kImageHeader), n, std::move(img));
  const size_t mapBytes = (rows + 7) / 8;
  if (in.size() < kImageHeader + mapBytes) return bad("rows missing");
  return unpackWholeRows(in.substr(kImageHeader, mapBytes), in.substr(kImageHeader + mapBytes), n, std::move(img));
}

}  // namespace varnel::history
