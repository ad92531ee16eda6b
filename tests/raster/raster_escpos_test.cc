#include "raster/raster_escpos.h"

#include <gtest/gtest.h>

#include "raster/raster_image.h"

namespace varnel::raster {
namespace {

// Splits an encoding into its commands, checking each header's shape and
// that its data fits; returns (bytes per row, rows) per command.
std::vector<std::pair<int64_t, int64_t>> parseCommands(const std::vector<uint8_t>& out) {
  std::vector<std::pair<int64_t, int64_t>> cmds;
  size_t i = 0;
  while (i < out.size()) {
    EXPECT_GE(out.size() - i, 8u);
    if (out.size() - i < 8) break;
    EXPECT_EQ(out[i], 0x1D);
    EXPECT_EQ(out[i + 1], 0x76);
    EXPECT_EQ(out[i + 2], 0x30);
    EXPECT_EQ(out[i + 3], 0x00);
    int64_t x = out[i + 4] | out[i + 5] << 8;
    int64_t y = out[i + 6] | out[i + 7] << 8;
    cmds.emplace_back(x, y);
    i += 8 + x * y;
  }
  EXPECT_EQ(i, out.size());
  return cmds;
}

RasterImagePtr patterned(int64_t width, int64_t height) {
  RasterImagePtr img = NewRasterImage(width, height);
  for (size_t i = 0; i < img->Content.size(); ++i) img->Content[i] = static_cast<uint8_t>(i * 7);
  return img;
}

TEST(RasterEscPos, SmallImageIsOneCommandWithItsBytes) {
  RasterImagePtr img = patterned(576, 2);
  std::vector<uint8_t> out = img->ToEscPosRasterCommand(1024);
  std::vector<uint8_t> want = {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x02, 0x00};
  want.insert(want.end(), img->Content.begin(), img->Content.end());
  EXPECT_EQ(out, want);
}

TEST(RasterEscPos, BandsSplitTallImages) {
  struct Case {
    const char* name;
    int64_t width, height, maxHeight;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  const Case cases[] = {
      {"exactly one band", 576, 1024, 1024, {{72, 1024}}},
      {"one row short of a band", 576, 1023, 1024, {{72, 1023}}},
      {"three bands", 576, 2500, 1024, {{72, 1024}, {72, 1024}, {72, 452}}},
      {"band height 0 is one command", 576, 2500, 0, {{72, 2500}}},
      {"band height 1", 16, 3, 1, {{2, 1}, {2, 1}, {2, 1}}},
      {"wide image", 2048, 1, 1024, {{256, 1}}},
      // The row count is 16 bits: a taller single command would wrap and
      // let the printer read later bytes as pixels.
      {"taller than one command", 8, 70000, 0, {{1, 65535}, {1, 4465}}},
      {"band height above the field", 8, 70000, 100000, {{1, 65535}, {1, 4465}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImagePtr img = patterned(c.width, c.height);
    std::vector<uint8_t> out = img->ToEscPosRasterCommand(c.maxHeight);
    EXPECT_EQ(parseCommands(out), c.want);
    // The data, headers taken out, is Content unchanged.
    std::vector<uint8_t> data;
    for (size_t i = 0; i < out.size();) {
      int64_t n = (out[i + 4] | out[i + 5] << 8) * (out[i + 6] | out[i + 7] << 8);
      data.insert(data.end(), out.begin() + i + 8, out.begin() + i + 8 + n);
      i += 8 + n;
    }
    EXPECT_EQ(data, img->Content);
  }
}

TEST(RasterEscPos, HeaderFieldsAreLowHigh) {
  std::vector<uint8_t> out = patterned(2048, 1)->ToEscPosRasterCommand(1024);
  EXPECT_EQ(out[4], 0x00);
  EXPECT_EQ(out[5], 0x01);
  out = patterned(576, 1023)->ToEscPosRasterCommand(1024);
  EXPECT_EQ(out[6], 0xFF);
  EXPECT_EQ(out[7], 0x03);
  EXPECT_EQ(LowHighValue(0x1234), (std::pair<uint8_t, uint8_t>{0x34, 0x12}));
}

TEST(RasterEscPos, EmptyImagesEncodeToNothing) {
  RasterImage zeroHeight;
  zeroHeight.Width = 576;
  EXPECT_TRUE(zeroHeight.ToEscPosRasterCommand(1024).empty());
  RasterImage noContent;
  noContent.Width = 576;
  noContent.Height = 10;
  EXPECT_TRUE(noContent.ToEscPosRasterCommand(1024).empty());
  EXPECT_TRUE(noContent.toGSV0().empty());
  RasterImage oddWidth;
  oddWidth.Width = 12;
  oddWidth.Height = 1;
  oddWidth.Content = {0xFF, 0xF0};
  EXPECT_TRUE(oddWidth.ToEscPosRasterCommand(1024).empty());
}

// A claimed height beyond the data: only whole rows that exist are sent,
// and the header says so.
TEST(RasterEscPos, ClaimedRowsBeyondTheDataAreNotAnnounced) {
  RasterImage img;
  img.Width = 16;
  img.Height = 3000;
  img.Content.assign(2 * 5 + 1, 0xAA);  // five whole rows and a stray byte
  for (int64_t maxHeight : {0, 2, 1024}) {
    SCOPED_TRACE(maxHeight);
    std::vector<uint8_t> out = img.ToEscPosRasterCommand(maxHeight);
    int64_t rows = 0;
    for (auto [x, y] : parseCommands(out)) {
      EXPECT_EQ(x, 2);
      rows += y;
    }
    EXPECT_EQ(rows, 5);
  }
}

}  // namespace
}  // namespace varnel::raster
