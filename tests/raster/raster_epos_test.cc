/*
 * Checks NewRasterImageFromXML, which turns a SOAP envelope carrying print elements into a
 * RasterImage. It reads each image element's width, height and align attributes and its Base64
 * text, joins text split by comments or CDATA, and skips child elements. Errors carry a fixed
 * prefix and an underlying cause, while a document without an image yields a null image and no
 * error. A path that keeps a large Base64 text out of the XML parse must give what the whole parse
 * gives, checked through the two ForTest entry points. Base64 padding, data-length checks and
 * repacking of widths that are not a multiple of 8 are pinned separately.
 */
#include "raster/raster_epos.h"

#include <string>

#include <gtest/gtest.h>

#include "raster/raster_epos_for_test.h"
#include "raster/raster_fixture.h"

namespace varnel::raster {
namespace {

// Uses the standard alphabet with '=' padding. Every 3 bytes become 4 characters; a trailing
// single byte becomes 2 characters plus "==", and two trailing bytes become 3 plus "=". For
// example, "A" (0x41) encodes to "QQ==".
std::string base64(const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit group, read out from the top as four 6-bit indices.
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Wraps print content in the SOAP Envelope and Body and a namespaced epos-print element.
std::string envelope(const std::string& eposContent) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
         eposContent + "</epos-print></s:Body></s:Envelope>";
}

std::string imageElement(const std::string& attrs, const std::string& text) {
  return "<image " + attrs + ">" + text + "</image>";
}

// Byte i is i * 13 + 1 modulo 256. Because 13 is odd, the first 256 bytes are all distinct, so a
// shifted or truncated decode cannot match.
std::vector<uint8_t> sequence(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

// Every error from NewRasterImageFromXML starts with this text.
constexpr std::string_view kPrefix = "failed to unmarshal SOAP envelope: ";

TEST(RasterEpos, DecodesANamespacedEnvelope) {
  // 576 dots make 72 bytes per row; 2 rows give 144 bytes.
  std::vector<uint8_t> data = sequence(144);
  Result<RasterImagePtr> img = NewRasterImageFromXML(
      envelope(imageElement("width=\"576\" height=\"2\" align=\"center\"", base64(data))));
  ASSERT_TRUE(img.has_value()) << img.error().message();
  ASSERT_NE(*img, nullptr);
  EXPECT_EQ((*img)->Width, 576);
  EXPECT_EQ((*img)->Height, 2);
  EXPECT_EQ((*img)->Align, "center");
  EXPECT_EQ((*img)->Content, data);
}

// What real tills send: white space before the document and no
// declaration, an Epson-style declaration, a cut after the image, a SOAP
// header, other prefixes.
TEST(RasterEpos, AcceptsTheDocumentsTillsSend) {
  // A 64 × 2 image takes 8 bytes per row, 16 bytes in all.
  std::string data = base64(sequence(16));
  struct Case { const char* name; std::string doc; };
  // Line breaks anywhere in the text are accepted, and comments or CDATA sections splitting it are
  // joined. A child element's text is skipped: "!!" is not Base64. Sizes may carry a plus sign,
  // and element names may carry any namespace prefix.
  const Case cases[] = {
      {"leading white space", "\n\t  " + envelope(imageElement("width=\"64\" height=\"2\"", data))},
      {"xml declaration",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" +
           envelope(imageElement("width=\"64\" height=\"2\"", data))},
      {"cut after image", envelope(imageElement("width=\"64\" height=\"2\"", data) +
                                   "<cut type=\"feed\"/>")},
      {"soap header and text",
       "<Envelope><Header><x/></Header><Body><epos-print><text>hi</text>" +
           imageElement("width=\"64\" height=\"2\" color=\"color_1\" mode=\"mono\"", data) +
           "</epos-print></Body></Envelope>"},
      {"prefixed image", "<a:Envelope xmlns:a=\"u\" xmlns:b=\"v\"><a:Body><b:epos-print>"
                         "<b:image width=\"64\" height=\"2\">" + data +
                         "</b:image></b:epos-print></a:Body></a:Envelope>"},
      {"plus sign", envelope(imageElement("width=\"+64\" height=\"+2\"", data))},
      {"line breaks in data",
       envelope(imageElement("width=\"64\" height=\"2\"",
                             "\r\n" + data.substr(0, 5) + "\n" + data.substr(5, 10) + "\r\n" +
                                 data.substr(15) + "\n"))},
      {"data split by a comment",
       envelope(imageElement("width=\"64\" height=\"2\"",
                             data.substr(0, 3) + "<!-- c -->" + data.substr(3)))},
      {"data partly in CDATA",
       envelope(imageElement("width=\"64\" height=\"2\"",
                             data.substr(0, 6) + "<![CDATA[" + data.substr(6) + "]]>"))},
      {"nested element text skipped",
       envelope(imageElement("width=\"64\" height=\"2\"", "<x>!!</x>" + data))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RasterImagePtr> img = NewRasterImageFromXML(c.doc);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    ASSERT_NE(*img, nullptr);
    EXPECT_EQ((*img)->Width, 64);
    // Every case yields the same 16 bytes, however the text was split.
    EXPECT_EQ((*img)->Content, sequence(16));
  }
}

TEST(RasterEpos, RefusesBadDocuments) {
  std::string data = base64(sequence(16));
  struct Case { const char* name; std::string doc; };
  // Spaces and tabs in the data are refused, although line breaks are not. A size must be nothing
  // but an optional sign and digits. Entities from an internal DOCTYPE are not expanded. One bad
  // image fails the whole document even after a good one, and an empty payload is an error rather
  // than a missing image.
  const Case cases[] = {
      {"other root", "<Envelop><Body><epos-print>" +
                         imageElement("width=\"64\" height=\"2\"", data) +
                         "</epos-print></Body></Envelop>"},
      {"not well-formed", envelope(imageElement("width=\"64\" height=\"2\"", data)).substr(0, 60)},
      {"empty payload", ""},
      {"no width", envelope(imageElement("height=\"2\"", data))},
      {"no height", envelope(imageElement("width=\"64\"", data))},
      {"width with unit", envelope(imageElement("width=\"64px\" height=\"2\"", data))},
      {"space before width", envelope(imageElement("width=\" 64\" height=\"2\"", data))},
      {"sign only", envelope(imageElement("width=\"-\" height=\"2\"", data))},
      {"two signs", envelope(imageElement("width=\"+-64\" height=\"2\"", data))},
      {"width out of range",
       envelope(imageElement("width=\"9223372036854775808\" height=\"2\"", data))},
      {"indented data", envelope(imageElement("width=\"64\" height=\"2\"", "  " + data))},
      {"tab in data", envelope(imageElement("width=\"64\" height=\"2\"", data + "\t"))},
      {"only spaces", envelope(imageElement("width=\"64\" height=\"2\"", "   "))},
      {"entity not expanded",
       "<!DOCTYPE Envelope [<!ENTITY d \"" + data + "\">]>" +
           envelope(imageElement("width=\"64\" height=\"2\"", "&d;"))},
      {"bad image among good ones",
       envelope(imageElement("width=\"64\" height=\"2\"", data) +
                imageElement("width=\"x\" height=\"2\"", data))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RasterImagePtr> img = NewRasterImageFromXML(c.doc);
    ASSERT_FALSE(img.has_value());
    // Each message is the prefix followed by a non-empty detail, and cause() reports a failure.
    EXPECT_TRUE(img.error().message().starts_with(kPrefix)) << img.error().message();
    EXPECT_GT(img.error().message().size(), kPrefix.size());
    EXPECT_FALSE(img.error().cause().ok());
  }
}

TEST(RasterEpos, Base64PaddingRules) {
  struct Case { const char* text; bool ok; std::string want; };
  // Padding is required to complete the last group. CR and LF may appear anywhere, even between
  // '=' signs, but nothing may follow the padding. '-', '_' and a trailing space are refused, and
  // empty input decodes to nothing.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJDRA==", true, "ABCD"},
      {"QQ=\r\n=\n", true, "A"},
      {"Q\nU\nJ\nD", true, "ABC"},
      {"QQ", false, ""},
      {"QQ=", false, ""},
      {"Q===", false, ""},
      {"====", false, ""},
      {"QUJD=", false, ""},
      {"QQ==QQ==", false, ""},
      {"QUI=x", false, ""},
      {"QUJ", false, ""},
      {"QU-D", false, ""},
      {"QU_D", false, ""},
      {"QUJD ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<uint8_t>> got = DecodeBase64(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
    }
  }
}

// Every byte value at every position of a group, through the bulk decoder
// and the careful one after a line break; a bad character at each position
// of a group deep inside a clean run is caught with its offset.
TEST(RasterEpos, Base64LongRunsRoundTripAndStopAtTheFirstBadCharacter) {
  std::vector<uint8_t> all;
  for (int shift = 0; shift < 3; ++shift) {
    // 768 bytes, a multiple of 3, encode to 1024 characters with no padding, so only the bulk path
    // handles the plain text.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b + shift * 85));
  }
  std::string text = base64(all);
  Result<std::vector<uint8_t>> plain = DecodeBase64(text);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, all);

  std::string wrapped;
  // Lines of 76 characters, each ending in CRLF.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  Result<std::vector<uint8_t>> lines = DecodeBase64(wrapped);
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_EQ(*lines, all);

  // Offsets 400 to 403 cover each of the four character positions in a group, since 400 is a
  // multiple of 4. The message reports the offset within the text.
  for (size_t at = 400; at < 404; ++at) {
    std::string bad = text;
    bad[at] = '*';
    Result<std::vector<uint8_t>> got = DecodeBase64(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(at));
  }
}

// NewRasterImageFromXML gives what the whole parse gives: the same image,
// no image, or the same error.
void expectSameAsWholeParse(const std::string& doc) {
  Result<RasterImagePtr> got = NewRasterImageFromXML(doc);
  Result<RasterImagePtr> want = NewRasterImageFromWholeXMLForTest(doc);
  // On a mismatch, prints the error from whichever side failed.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error() : got.error()).message();
  if (!want) {
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  // Both sides must agree on whether there was an image at all.
  ASSERT_EQ(*got == nullptr, *want == nullptr);
  if (*want == nullptr) return;
  EXPECT_EQ((*got)->Width, (*want)->Width);
  EXPECT_EQ((*got)->Height, (*want)->Height);
  EXPECT_EQ((*got)->Align, (*want)->Align);
  EXPECT_EQ((*got)->Content, (*want)->Content);
}

// The receipt's large Base64 text is kept out of the XML parse where that
// gives the whole parse's result, and only there: text that is not an
// image's own, text inside comments, CDATA or attributes, entities, bad
// data and a document that is not plain ASCII before the text all take
// the whole parse.
TEST(RasterEpos, LargeTextAsideGivesTheWholeParsesResult) {
  // 72 bytes per row × 16 rows = 1152 bytes.
  const std::vector<uint8_t> pixels = sequence(72 * 16);
  const std::string data = base64(pixels);  // 1536 characters
  const std::string attrs = "width=\"576\" height=\"16\"";
  const std::string small = imageElement("width=\"64\" height=\"1\"", base64(sequence(8)));
  std::string wrapped;
  for (size_t i = 0; i < data.size(); i += 76) wrapped += data.substr(i, 76) + "\r\n";
  std::string crOnly = wrapped;
  // Dropping every LF leaves CR-only line breaks.
  std::erase(crOnly, '\n');
  std::string entity = data;
  // Character 700 becomes its decimal character reference. XML reads it as the same character, but
  // it must push the document onto the whole parse.
  entity.replace(700, 1, "&#" + std::to_string(static_cast<int>(data[700])) + ";");
  std::string badChar = data;
  badChar[900] = '*';
  std::string prose;
  for (int i = 0; i < 60; ++i) prose += "hello ";

  struct Case { const char* name; std::string doc; bool aside; };
  // aside records whether the set-aside path alone produces a result. Where it cannot, the public
  // call must still match the whole parse, errors included.
  const Case cases[] = {
      {"receipt", envelope(imageElement(attrs, data)), true},
      {"declaration, align and cut",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" +
           envelope(imageElement(attrs + " align=\"center\"", data) + "<cut type=\"feed\"/>"),
       true},
      {"CRLF line breaks", envelope(imageElement(attrs, "\r\n" + wrapped)), true},
      {"CR line breaks", envelope(imageElement(attrs, crOnly)), true},
      {"data split by a comment",
       envelope(imageElement(attrs, data.substr(0, 600) + "<!-- c -->" + data.substr(600))), true},
      {"data split by CDATA",
       envelope(imageElement(attrs, data.substr(0, 900) + "<![CDATA[" + data.substr(900) + "]]>")), true},
      {"large image before a small one", envelope(imageElement(attrs, data) + small), true},
      {"only line breaks", envelope(imageElement(attrs, std::string(300, '\n'))), true},
      {"data in a comment", envelope(imageElement(attrs, "<!-- >" + data + "<x -->")), false},
      {"data in CDATA", envelope(imageElement(attrs, "<![CDATA[>" + data + "]]>")), false},
      {"data in an attribute", envelope("<image width=\"64\" height=\"1\" align=\">" + data + "<\">" +
                                        base64(sequence(8)) + "</image>"),
       false},
      {"character reference in data", envelope(imageElement(attrs, entity)), false},
      {"bad character in data", envelope(imageElement(attrs, badChar)), false},
      {"wrong data length", envelope(imageElement("width=\"576\" height=\"15\"", data)), false},
      {"bad width", envelope(imageElement("width=\"576x\" height=\"16\"", data)), false},
      {"byte order mark", "\xEF\xBB\xBF" + envelope(imageElement(attrs, data)), false},
      {"latin-1 before the data",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + envelope(imageElement(attrs + " align=\"\xE9\"", data)),
       false},
      {"large text of another element", envelope("<text>" + prose + "</text>" + small), false},
      {"data in a nested element", envelope(imageElement(attrs, "<x>" + data + "</x>")), false},
      {"data after the root", envelope(small) + "\n" + data + "<!-- end -->", false},
      {"not well-formed after the data", envelope(imageElement(attrs, data)).substr(0, 1700), false},
      {"other root", "<Envelop><Body><epos-print>" + imageElement(attrs, data) + "</epos-print></Body></Envelop>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewRasterImageWithTextAsideForTest(c.doc).has_value(), c.aside);
    expectSameAsWholeParse(c.doc);
  }
  // The plain receipt decodes back to the original pixels through the public entry point.
  Result<RasterImagePtr> receipt = NewRasterImageFromXML(cases[0].doc);
  ASSERT_TRUE(receipt.has_value());
  ASSERT_NE(*receipt, nullptr);
  EXPECT_EQ((*receipt)->Content, pixels);
}

TEST(RasterEpos, NoImageIsNoneWithoutError) {
  // Text and cut only, an empty epos-print, an empty Envelope and an empty Body all give no image.
  for (std::string doc : {envelope("<text>hello</text><cut type=\"feed\"/>"), envelope(""),
                          std::string("<Envelope/>"), std::string("<Envelope><Body/></Envelope>")}) {
    SCOPED_TRACE(doc);
    Result<RasterImagePtr> img = NewRasterImageFromXML(doc);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // A null pointer inside a successful result means there was no image.
    EXPECT_EQ(*img, nullptr);
  }
}

TEST(RasterEpos, AlignIsCarriedUnchanged) {
  std::string data = base64(sequence(8));
  Result<RasterImagePtr> none = NewRasterImageFromXML(envelope(imageElement("width=\"64\" height=\"1\"", data)));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Align, "");
  // The entity reference in the attribute is expanded and the surrounding spaces are kept; align
  // is neither trimmed nor checked.
  Result<RasterImagePtr> odd = NewRasterImageFromXML(
      envelope(imageElement("width=\"64\" height=\"1\" align=\" Weird &amp; \"", data)));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ((*odd)->Align, " Weird & ");
}

TEST(RasterEpos, LastImageWinsAndAlignKeepsLastGiven) {
  std::vector<uint8_t> second = sequence(16);
  // The second image replaces the first's size and data. align stays "left" because the second
  // element gives none.
  Result<RasterImagePtr> img = NewRasterImageFromXML(envelope(
      imageElement("width=\"64\" height=\"1\" align=\"left\"", base64(sequence(8))) +
      imageElement("width=\"128\" height=\"1\"", base64(second))));
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ((*img)->Width, 128);
  EXPECT_EQ((*img)->Content, second);
  EXPECT_EQ((*img)->Align, "left");
}

// Sizes of zero or below parse and give an empty image; so does an element
// with no data. Neither prints nor sends anything.
TEST(RasterEpos, EmptyImagesFromOutside) {
  struct Case { const char* name; const char* attrs; std::string text; };
  const Case cases[] = {
      {"zero width", "width=\"0\" height=\"2\"", base64(sequence(16))},
      {"negative width", "width=\"-64\" height=\"2\"", base64(sequence(16))},
      {"negative height", "width=\"64\" height=\"-2\"", base64(sequence(16))},
      {"no data", "width=\"576\" height=\"100\"", ""},
      {"no data, odd width", "width=\"150\" height=\"100\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RasterImagePtr> img = NewRasterImageFromXML(envelope(imageElement(c.attrs, c.text)));
    ASSERT_TRUE(img.has_value()) << img.error().message();
    ASSERT_NE(*img, nullptr);
    // Empty content produces no printer command, and ToPngImage yields nothing.
    EXPECT_TRUE((*img)->Content.empty());
    EXPECT_TRUE((*img)->ToEscPosRasterCommand(1024).empty());
    EXPECT_FALSE((*img)->ToPngImage());
  }
}

TEST(RasterEpos, WrongDataLengthIsRefusedWithBothLengths) {
  struct Case { const char* attrs; size_t bytes; const char* want; };
  // The expected size is bytes per row (width rounded up to whole bytes) times height: 576 dots
  // give 72 × 100 = 7200, and 12 dots give 2 × 3 = 6. With 8 dots the expected size equals the
  // height. With 4096 dots (512 bytes per row) the product no longer fits a signed 64-bit value,
  // so the message gives both factors.
  const Case cases[] = {
      {"width=\"576\" height=\"100\"", 144, "image data is 144 bytes, expected 7200"},
      {"width=\"576\" height=\"2\"", 145, "image data is 145 bytes, expected 144"},
      {"width=\"12\" height=\"3\"", 7, "image data is 7 bytes, expected 6"},
      {"width=\"8\" height=\"9223372036854775807\"", 3,
       "image data is 3 bytes, expected 9223372036854775807"},
      {"width=\"4096\" height=\"9223372036854775807\"", 3,
       "image data is 3 bytes, expected 9223372036854775807 x 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<RasterImagePtr> img =
        NewRasterImageFromXML(envelope(imageElement(c.attrs, base64(sequence(c.bytes)))));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().message(), std::string(kPrefix) + c.want);
    // Length mismatches are reported as ErrorKind::kInvalid.
    EXPECT_TRUE(img.error().Is(ErrorKind::kInvalid));
  }
}

// A width that is not a multiple of 8, in both packings tills use; each is
// repacked into whole-byte rows with white padding, so nothing is sheared.
TEST(RasterEpos, OddWidthsAreRepackedUpright) {
  // 10 x 3 picture.
  const std::vector<std::string> picture = {"#........#", ".########.", "##.#.#.#.#"};
  // 10 dots are padded to 16, giving whole 2-byte rows with 6 white columns on the right.
  const std::vector<std::string> want = {
      "#........#......",
      ".########.......",
      "##.#.#.#.#......",
  };
  struct Case { const char* name; std::vector<uint8_t> data; };
  // The padded form takes 2 bytes × 3 rows = 6 bytes; the bit streams carry 30 bits in 4 bytes.
  const Case cases[] = {
      // Rows padded to 2 bytes each, padding bits set to show they are cleared.
      {"padded rows", {0x80, 0x7F, 0x7F, 0xBF, 0xD5, 0x7F}},
      // 30 bits in reading order; the short last group in the high bits.
      {"bit stream, last group high", {0x80, 0x5F, 0xED, 0x54}},
      // The same with the last group in the low bits, as older builds send.
      {"bit stream, last group low", {0x80, 0x5F, 0xED, 0x15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RasterImagePtr> img = NewRasterImageFromXML(
        envelope(imageElement("width=\"10\" height=\"3\"", base64(c.data))));
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // The reported width is the padded 16, and the content is 6 bytes.
    EXPECT_EQ((*img)->Width, 16);
    EXPECT_EQ((*img)->Height, 3);
    EXPECT_EQ((*img)->Content.size(), 6u);
    EXPECT_EQ(testing::ToRows(**img), want);
  }
  (void)picture;
}

// A 150-dot receipt sent as one bit stream: every row lands upright.
TEST(RasterEpos, BitStreamOfAWideOddImageMatchesItsPixels) {
  std::mt19937_64 rng(11);
  // 150 × 40 = 6000 bits, packed into 750 bytes.
  const int64_t w = 150, h = 40;
  std::vector<std::vector<int>> pixels(h, std::vector<int>(w));
  std::vector<uint8_t> stream((w * h + 7) / 8, 0);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      pixels[y][x] = static_cast<int>(rng() & 1);
      int64_t bit = y * w + x;
      // Bits are packed most significant first, row after row, with no padding between rows.
      if (pixels[y][x]) stream[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  Result<RasterImagePtr> img = NewRasterImageFromXML(
      envelope(imageElement("width=\"150\" height=\"40\"", base64(stream))));
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // 150 dots round up to 152, which is 19 bytes per row.
  ASSERT_EQ((*img)->Width, 152);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < 152; ++x) {
      // Padding columns 150 and 151 must be white in every row.
      ASSERT_EQ((*img)->GetPixel(x, y), x < w ? pixels[y][x] : 0) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace varnel::raster
