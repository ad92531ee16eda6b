#include "history/history_image.h"

#include <cstdint>
#include <cstring>

namespace varnel::history {

namespace {

constexpr std::string_view kImageMagic = "VRI1";
constexpr size_t kImageHeader = 12;
constexpr int64_t kMaxDimension = int64_t{1} << 30;

void put32(std::string& out, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t get32(std::string_view in, size_t at) {
  uint64_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

bool isBlankRow(const uint8_t* row, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, row + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i) {
    if (row[i] != 0) return false;
  }
  return true;
}

bool stored(std::string_view map, size_t y) { return ((static_cast<uint8_t>(map[y / 8]) >> (7 - y % 8)) & 1) != 0; }

}  // namespace

std::vector<std::string_view> PackImageParts(const raster::RasterImage& img, std::string& head) {
  std::vector<std::string_view> parts;
  const int64_t rowBytes = img.RowBytes();
  const int64_t rows = img.DataRows();
  if (rowBytes == 0 || rows <= 0) return parts;
  const size_t n = static_cast<size_t>(rowBytes);
  const size_t mapBytes = static_cast<size_t>((rows + 7) / 8);
  const char* content = reinterpret_cast<const char*>(img.Content.data());
  head.assign(kImageHeader + mapBytes, '\0');
  head.replace(0, 4, kImageMagic);
  put32(head, 4, static_cast<uint64_t>(img.Width));
  put32(head, 8, static_cast<uint64_t>(rows));
  parts.push_back(head);
  // Rows with ink are written from where they lie, a run of them at a time.
  for (size_t y = 0; y < static_cast<size_t>(rows); ++y) {
    if (isBlankRow(reinterpret_cast<const uint8_t*>(content) + y * n, n)) continue;
    head[kImageHeader + y / 8] |= static_cast<char>(0x80 >> (y % 8));
    const char* row = content + y * n;
    if (parts.size() > 1 && parts.back().data() + parts.back().size() == row) {
      parts.back() = std::string_view(parts.back().data(), parts.back().size() + n);
    } else {
      parts.emplace_back(row, n);
    }
  }
  parts.front() = head;  // the map was filled in after the view was taken
  return parts;
}

std::string PackImage(const raster::RasterImage& img) {
  std::string head;
  std::string out;
  for (std::string_view part : PackImageParts(img, head)) out += part;
  return out;
}

Result<raster::RasterImagePtr> UnpackImage(std::string_view in) {
  auto bad = [](std::string_view why) {
    return Fail(Error::New(ErrorKind::kInvalid, "history image: " + std::string(why)));
  };
  if (in.size() < kImageHeader || in.substr(0, 4) != kImageMagic) return bad("bad header");
  const int64_t width = static_cast<int64_t>(get32(in, 4));
  const int64_t height = static_cast<int64_t>(get32(in, 8));
  if (width <= 0 || width % 8 != 0 || width > kMaxDimension || height > kMaxDimension) return bad("bad size");
  const size_t n = static_cast<size_t>(width / 8);
  const size_t rows = static_cast<size_t>(height);
  const size_t mapBytes = (rows + 7) / 8;
  if (in.size() < kImageHeader + mapBytes) return bad("rows missing");
  std::string_view map = in.substr(kImageHeader, mapBytes);
  std::string_view rowData = in.substr(kImageHeader + mapBytes);
  size_t storedRows = 0;
  for (size_t y = 0; y < rows; ++y) storedRows += stored(map, y) ? 1 : 0;
  if (rowData.size() != storedRows * n) return bad("rows do not match the row map");
  auto img = std::make_shared<raster::RasterImage>();
  img->Width = width;
  img->Height = height;
  img->Content.assign(rows * n, 0);
  size_t from = 0;
  for (size_t y = 0; y < rows; ++y) {
    if (!stored(map, y)) continue;
    std::memcpy(img->Content.data() + y * n, rowData.data() + from, n);
    from += n;
  }
  return raster::RasterImagePtr(std::move(img));
}

}  // namespace varnel::history
