// ePOS-Print image decoding: the SOAP document is read with pugixml, which
// expands no DTD and no external entity. The one large text of a receipt,
// its Base64 raster, is kept out of the parse and decoded where it lies.
#include "raster/raster_epos.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/base64.h"
#include "raster/bits.h"
#include "raster/raster_epos_for_test.h"

namespace varnel::raster {

namespace {

std::string_view localName(const char* name) {
  std::string_view s(name);
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// A signed decimal integer: optional sign, digits, nothing else.
Result<int64_t> parseInt(std::string_view field, std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(ErrorKind::kInvalid,
                           fmt::format("image {}: parsing \"{}\": {}", field, text, why)));
  };
  if (digits.empty()) return bad("invalid syntax");
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::result_out_of_range) return bad("value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad("invalid syntax");
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (magnitude > kMaxMagnitude || (!negative && magnitude == kMaxMagnitude)) {
    return bad("value out of range");
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Bytes needed for `count` items of `each` bytes, or -1 when it does not fit.
int64_t mulOrNone(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? -1 : out;
}

// Makes width, height and data agree with the image model, or refuses them.
Error normalizeImage(RasterImage& img) {
  if (img.Width <= 0 || img.Height <= 0) {
    img.Content.clear();
    return Error();
  }
  if (img.Content.empty()) return Error();
  const int64_t w = img.Width, h = img.Height;
  const int64_t have = static_cast<int64_t>(img.Content.size());
  const int64_t rowBytes = w / 8 + (w % 8 != 0);
  const int64_t padded = mulOrNone(rowBytes, h);
  if (w % 8 == 0) {
    if (padded == have) return Error();
    return Error::New(ErrorKind::kInvalid,
                      padded < 0 ? fmt::format("image data is {} bytes, expected {} x {}", have,
                                               h, rowBytes)
                                 : fmt::format("image data is {} bytes, expected {}", have, padded));
  }
  const int64_t pixels = mulOrNone(w, h);
  const int64_t stream = pixels < 0 ? -1 : pixels / 8 + (pixels % 8 != 0);
  const uint8_t padMask = static_cast<uint8_t>(0xFFu << (8 - w % 8));
  if (padded == have) {
    // Rows already padded to whole bytes: only the padding is cleared.
    for (int64_t y = 0; y < h; ++y) img.Content[(y + 1) * rowBytes - 1] &= padMask;
  } else if (stream == have) {
    // One bit stream, rows running into each other. Older senders put a
    // short last group in the low bits of the last byte.
    std::vector<uint8_t> data = std::move(img.Content);
    if (int r = static_cast<int>(pixels % 8); r != 0) {
      uint8_t& last = data.back();
      if (last & static_cast<uint8_t>((1u << (8 - r)) - 1)) last = static_cast<uint8_t>(last << (8 - r));
    }
    img.Content.assign(padded, 0);
    for (int64_t y = 0; y < h; ++y) {
      bits::OrBits(data.data(), have, y * w, img.Content.data() + y * rowBytes, rowBytes, 0, w);
    }
  } else {
    return Error::New(ErrorKind::kInvalid,
                      padded < 0 ? fmt::format("image data is {} bytes, expected {} x {}", have,
                                               h, rowBytes)
                                 : fmt::format("image data is {} bytes, expected {}", have, padded));
  }
  img.Width = rowBytes * 8;
  return Error();
}

// The document's longest character run, held aside so that the XML parser
// never scans it: the document is parsed with the run replaced by one
// placeholder character, and the image element whose text is that
// placeholder decodes the run where it lies in the request body.
struct Aside {
  std::string_view text;  // the run, in the request body
  ptrdiff_t at = 0;       // where the placeholder lies in the parsed copy
  bool used = false;      // an image element's text was the placeholder
};

// Reads one image element into `img`. `aside`, when given, stands in for
// the placeholder text node.
Error readImage(const pugi::xml_node& node, RasterImage& img, Aside* aside) {
  const char* widthText = "";
  const char* heightText = "";
  for (const pugi::xml_attribute& attr : node.attributes()) {
    std::string_view name = localName(attr.name());
    if (name == "width") {
      widthText = attr.value();
    } else if (name == "height") {
      heightText = attr.value();
    } else if (name == "align") {
      img.Align = attr.value();
    }
  }
  Result<int64_t> width = parseInt("width", widthText);
  if (!width) return width.error();
  Result<int64_t> height = parseInt("height", heightText);
  if (!height) return height.error();
  img.Width = *width;
  img.Height = *height;
  img.Content.clear();
  // All character data directly inside the element, in order; the text of
  // nested elements is not part of it.
  // A single text node, the usual case, is decoded in place; several (split
  // by comments or CDATA sections) are joined first so that a Base64 group
  // may span them.
  std::string_view only;
  std::string joined;
  int texts = 0;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    std::string_view value = child.value();
    if (aside != nullptr && child.type() == pugi::node_pcdata && child.offset_debug() == aside->at) {
      value = aside->text;
      aside->used = true;
    }
    if (++texts == 1) {
      only = value;
      continue;
    }
    if (texts == 2) joined = only;
    joined += value;
  }
  if (texts > 0) {
    std::string_view text = texts == 1 ? only : std::string_view(joined);
    if (Error err = base64::DecodeInto(text, img.Content); !err.ok()) return err;
  }
  return normalizeImage(img);
}

// The image of a parsed document (see NewRasterImageFromXML), the cause
// of its refusal unwrapped.
Result<RasterImagePtr> imageOfDocument(const pugi::xml_document& doc, Aside* aside) {
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  if (!root) return Fail(Error::New(ErrorKind::kInvalid, "EOF"));
  if (localName(root.name()) != "Envelope") {
    return Fail(Error::New(ErrorKind::kInvalid, fmt::format("expected element type <Envelope> but have <{}>",
                                                            localName(root.name()))));
  }
  RasterImagePtr image;
  for (const pugi::xml_node& body : root.children()) {
    if (body.type() != pugi::node_element || localName(body.name()) != "Body") continue;
    for (const pugi::xml_node& epos : body.children()) {
      if (epos.type() != pugi::node_element || localName(epos.name()) != "epos-print") continue;
      for (const pugi::xml_node& node : epos.children()) {
        if (node.type() != pugi::node_element || localName(node.name()) != "image") continue;
        if (!image) image = std::make_shared<RasterImage>();
        if (Error err = readImage(node, *image, aside); !err.ok()) return Fail(std::move(err));
      }
    }
  }
  return image;
}

// White-space-only text is kept so that an image holding only spaces is
// refused like any other bad Base64.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// Runs shorter than this are left to the parser: setting them aside would
// save less than it costs.
constexpr size_t kMinAsideText = 256;

// The image with the longest character run set aside (see Aside), or
// nothing when that shortcut does not apply and the whole document must
// be parsed. It applies only when the result is the whole parse's: the
// run lies between a '>' and a '<', everything before it is ASCII (so the
// parser neither converts nor moves it), the parse of the rest succeeds,
// the run is the text of an image element, and it decodes; any refusal,
// whatever its cause, is left to the whole parse so that its message is
// the same. Since a run that decodes holds only Base64 characters and line
// breaks, the parser would have read it as one text node ending at the
// '<', leaving the rest of the document as the copy reads it; its line
// break normalisation changes no decoded byte.
std::optional<RasterImagePtr> imageWithTextAside(std::string_view payload) {
  const char* const begin = payload.data();
  const char* const end = begin + payload.size();
  const char* runBegin = nullptr;
  const char* runEnd = nullptr;
  for (const char* p = begin; p < end;) {
    const char* gt = static_cast<const char*>(std::memchr(p, '>', end - p));
    if (gt == nullptr) break;
    const char* lt = static_cast<const char*>(std::memchr(gt + 1, '<', end - gt - 1));
    if (lt == nullptr) break;
    if (lt - gt - 1 > runEnd - runBegin) {
      runBegin = gt + 1;
      runEnd = lt;
    }
    p = lt + 1;
  }
  if (static_cast<size_t>(runEnd - runBegin) < kMinAsideText) return std::nullopt;
  for (const char* p = begin; p < runBegin; ++p) {
    if (*p == '\0' || static_cast<unsigned char>(*p) >= 0x80) return std::nullopt;
  }
  Aside aside{std::string_view(runBegin, runEnd - runBegin), runBegin - begin};
  std::string rest;
  rest.reserve(payload.size() - aside.text.size() + 1);
  rest.append(begin, runBegin);
  rest += 'A';
  rest.append(runEnd, end);
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(rest.data(), rest.size(), kParseOptions, pugi::encoding_auto)) return std::nullopt;
  Result<RasterImagePtr> image = imageOfDocument(doc, &aside);
  if (!image || !aside.used) return std::nullopt;
  return std::move(*image);
}

// The image of the document parsed whole, as pugixml reads it.
Result<RasterImagePtr> imageOfWholeDocument(std::string_view payload) {
  auto fail = [](Error cause) {
    return Fail(Error::Wrap("failed to unmarshal SOAP envelope", std::move(cause)));
  };
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(payload.data(), payload.size(), kParseOptions, pugi::encoding_auto);
  if (!parsed) {
    return fail(Error::New(ErrorKind::kInvalid,
                           fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description())));
  }
  Result<RasterImagePtr> image = imageOfDocument(doc, nullptr);
  if (!image) return fail(std::move(image.error()));
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  if (Error err = base64::DecodeInto(text, out); !err.ok()) return Fail(std::move(err));
  return out;
}

Result<RasterImagePtr> NewRasterImageFromXML(std::string_view payload) {
  if (std::optional<RasterImagePtr> image = imageWithTextAside(payload)) return std::move(*image);
  return imageOfWholeDocument(payload);
}

Result<RasterImagePtr> NewRasterImageFromWholeXMLForTest(std::string_view payload) {
  return imageOfWholeDocument(payload);
}

std::optional<RasterImagePtr> NewRasterImageWithTextAsideForTest(std::string_view payload) {
  return imageWithTextAside(payload);
}

}  // namespace varnel::raster
