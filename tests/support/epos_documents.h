// ePOS-Print documents as tills send them, and the replies tills read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/detail/base64.hpp>

namespace varnel::testsupport {

// The short reply to a print that was accepted.
inline constexpr std::string_view kEposSuccess = R"(<response success="true" code="">ok</response>)";

// `bytes` in standard base64, on one line.
inline std::string Base64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// `inner` as the content of an epos-print element in a SOAP envelope, all on
// one line.
inline std::string Soap(std::string_view inner) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
         std::string(inner) + "</epos-print></s:Body></s:Envelope>";
}

// A document of one mono image `width` dots wide and `height` rows high
// (`raster`: the rows, width / 8 bytes each) and a feed cut.
inline std::string ImageDocument(int width, int height, std::string_view raster) {
  return Soap("<image width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
              "\" color=\"color_1\" mode=\"mono\">" + Base64(raster) + "</image><cut type=\"feed\"/>");
}

// The document of a receipt 576 dots wide with `pages` pages of 80 ink rows
// between cut lines (three black rows with three white ones on each side).
inline std::string PagedReceiptDocument(int pages) {
  constexpr int kRowBytes = 72;
  std::string raster;
  for (int page = 0; page < pages; ++page) {
    if (page > 0) {
      raster += std::string(3 * kRowBytes, '\0') + std::string(3 * kRowBytes, '\xFF') + std::string(3 * kRowBytes, '\0');
    }
    for (int y = 0; y < 80; ++y) {
      std::string row(kRowBytes, '\0');
      for (int x = 12 + (y * 5 + page) % 7; x < 50; x += 3) row[x] = static_cast<char>(0x5A ^ (y * 31 + x));
      raster += row;
    }
  }
  return ImageDocument(576, static_cast<int>(raster.size() / kRowBytes), raster);
}

// The full ePOS-Print response to a request the printer was asked about.
inline std::string EposResponse(bool success, const std::string& code, uint32_t status) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<response success=\"" + std::string(success ? "true" : "false") + "\" code=\"" + code + "\" status=\"" +
         std::to_string(status) + "\" battery=\"0\" xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"/>"
         "</s:Body></s:Envelope>";
}

}  // namespace varnel::testsupport
