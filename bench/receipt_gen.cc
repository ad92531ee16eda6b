/*
 * Draws reproducible text-like receipts into raster images and wraps one in an ePOS-Print request.
 * Both receipt makers seed a mt19937_64 from the caller's seed, so the same arguments give the
 * same image, and both fill text from row 8 down with fillText. Cut bars or copied blocks are then
 * placed at evenly spaced rows, each into rows first cleared with clearRows. MakeEposDocument
 * Base64-encodes the raw content and embeds it in a SOAP envelope.
 */
#include "receipt_gen.h"

#include <algorithm>
#include <random>

namespace varnel::bench {

namespace {

constexpr int64_t kSideMargin = 24;
constexpr int64_t kGlyphWidth = 12;
constexpr int64_t kGlyphHeight = 24;
constexpr int64_t kLineGap = 6;

// One line of text: words of glyphs, each glyph a few strokes.
void drawTextLine(raster::RasterImage& img, int64_t top, std::mt19937_64& rng) {
  int64_t x = kSideMargin;
  int64_t right = img.Width - kSideMargin;
  // A line ends at a random point between half and all of the usable width; width 576 gives right
  // 552, so ends fall in 276..552.
  int64_t lineEnd = std::uniform_int_distribution<int64_t>(right / 2, right)(rng);
  while (x + kGlyphWidth <= lineEnd) {
    int64_t word = std::uniform_int_distribution<int64_t>(2, 9)(rng);
    for (int64_t g = 0; g < word && x + kGlyphWidth <= lineEnd; ++g, x += kGlyphWidth) {
      // Vertical and horizontal strokes two dots thick.
      int strokes = static_cast<int>(rng() % 3) + 2;
      for (int s = 0; s < strokes; ++s) {
        bool vertical = rng() & 1;
        // Offsets keep each stroke inside its 12 x 24 cell: vertical strokes take columns 1..10
        // and 18 rows, horizontal ones rows 3..21 and 9 columns.
        int64_t at = static_cast<int64_t>(rng() % (vertical ? kGlyphWidth - 3 : kGlyphHeight - 6));
        for (int64_t t = 0; t < (vertical ? kGlyphHeight - 6 : kGlyphWidth - 3); ++t) {
          for (int64_t k = 0; k < 2; ++k) {
            if (vertical) {
              img.SetPixelBlack(x + 1 + at + k, top + 3 + t);
            } else {
              img.SetPixelBlack(x + 1 + t, top + 3 + at + k);
            }
          }
        }
      }
    }
    // The glyph loop already stepped past the last glyph, so this leaves one blank cell.
    x += kGlyphWidth;  // space between words
  }
}

void fillText(raster::RasterImage& img, int64_t from, int64_t to, std::mt19937_64& rng) {
  // Only whole lines that fit above `to` are drawn, one every 30 rows.
  for (int64_t top = from; top + kGlyphHeight <= to; top += kGlyphHeight + kLineGap) {
    drawTextLine(img, top, rng);
  }
}

void clearRows(raster::RasterImage& img, int64_t from, int64_t to) {
  // Clamped to the image, so spans near an edge stay in range.
  for (int64_t y = std::max<int64_t>(from, 0); y < std::min(to, img.Height); ++y) {
    auto row = img.GetRow(y);
    std::fill(row.begin(), row.end(), 0);
  }
}

}  // namespace

raster::RasterImagePtr MakeReceipt(int64_t width, int64_t height, int cutBars, uint64_t seed) {
  std::mt19937_64 rng(seed);
  raster::RasterImagePtr img = raster::NewRasterImage(width, height);
  fillText(*img, 8, height, rng);
  for (int i = 1; i <= cutBars; ++i) {
    // Evenly spaced; height 3000 with 3 bars gives rows 750, 1500 and 2250.
    int64_t bar = height * i / (cutBars + 1);
    // Leaves 8 white rows above the 3-row bar and 8 below it.
    clearRows(*img, bar - 8, bar + 11);
    for (int64_t y = bar; y < bar + 3; ++y) {
      for (int64_t x = kSideMargin; x < width - kSideMargin; ++x) img->SetPixelBlack(x, y);
    }
  }
  return img;
}

raster::RasterImagePtr MakeKitchenReceipt(int64_t height, int repeats, uint64_t seed) {
  std::mt19937_64 rng(seed);
  raster::RasterImagePtr img = raster::NewRasterImage(576, height);
  fillText(*img, 8, height, rng);
  constexpr int64_t kBlockTop = 8, kBlockEnd = 80;
  const int64_t rowBytes = img->RowBytes();
  for (int i = 1; i <= repeats; ++i) {
    int64_t at = height * i / (repeats + 1);
    // The 72 copied rows get 4 white rows on each side; rows 8..79 must stay untouched for later
    // copies.
    clearRows(*img, at - 4, at + (kBlockEnd - kBlockTop) + 4);
    std::copy(img->Content.begin() + kBlockTop * rowBytes, img->Content.begin() + kBlockEnd * rowBytes,
              img->Content.begin() + at * rowBytes);
  }
  return img;
}

std::string MakeEposDocument(const raster::RasterImage& img) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  const auto& c = img.Content;
  size_t i = 0;
  for (; i + 3 <= c.size(); i += 3) {
    uint32_t v = c[i] << 16 | c[i + 1] << 8 | c[i + 2];
    for (int s = 18; s >= 0; s -= 6) data += kAlphabet[(v >> s) & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=".
  if (size_t rest = c.size() - i; rest > 0) {
    uint32_t v = c[i] << 16 | (rest == 2 ? c[i + 1] << 8 : 0);
    data += kAlphabet[(v >> 18) & 63];
    data += kAlphabet[(v >> 12) & 63];
    data += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    data += '=';
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
         "<image width=\"" + std::to_string(img.Width) + "\" height=\"" +
         std::to_string(img.Height) + "\" color=\"color_1\" mode=\"mono\">" + data +
         "</image><cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";
}

}  // namespace varnel::bench
