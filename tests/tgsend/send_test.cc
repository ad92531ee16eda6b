/*
 * Tests SendTelegramImage and its helpers against a FakeRelay that serves HTTPS on loopback with
 * its own CA file and records every request and connection. The TGSend fixture starts one relay
 * per test and builds SendOptions pointing at it. Each test sets a default or per-chat reply,
 * sends to a chat list, then checks the joined error text, the error kind and what the relay
 * received. The cases cover splitting the chat list, how status and JSON body decide a send, the
 * reply size limit, the multipart form, network and timeout failures, settings from the
 * environment, the task runner and the PNG file name.
 */
#include "tgsend/send.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include "raster/raster_image.h"
#include "raster/raster_png.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tgsend/send_for_test.h"

namespace varnel::tgsend {
namespace {

using namespace std::chrono_literals;
using fake::FakeRelay;
using fake::RelayReply;
using fake::RelayRequest;
using testsupport::ScopedEnv;

// A small image from rows such as "#.......", '#' black.
raster::RasterImagePtr imageFromRows(const std::vector<std::string>& rows) {
  // Width comes from the first row, so all rows are expected to be that long. Only '#' cells are
  // set black; the others are left as the new image has them.
  raster::RasterImagePtr img = raster::NewRasterImage(static_cast<int64_t>(rows[0].size()), rows.size());
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) {
      if (rows[y][x] == '#') img->SetPixelBlack(x, y);
    }
  }
  return img;
}

// The 16 by 3 pattern is neither symmetric nor repeating, so a decoded PNG that flipped, shifted
// or dropped pixels would not match the rows the tests compare against.
raster::RasterImagePtr smallImage() {
  return imageFromRows({
      "#......#........",
      ".#....#.########",
      "..####..#......#",
  });
}

// Pixels of a PNG as rows of '#' (black) and '.' (white), or a failure text.
std::vector<std::string> decodePNG(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On failure the single returned row is libpng's message, so a failed comparison shows why
  // decoding stopped.
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {image.message};
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {image.message};
  std::vector<std::string> rows(image.height, std::string(image.width, '.'));
  for (size_t y = 0; y < image.height; ++y) {
    for (size_t x = 0; x < image.width; ++x) {
      // The image is read as 8-bit gray with row stride 0, meaning packed rows, so pixel (x, y)
      // sits at y * width + x. Gray below 128 counts as black.
      if (pixels[y * image.width + x] < 128) rows[y][x] = '#';
    }
  }
  return rows;
}

// Splits at every newline, keeping an empty last line after a trailing newline, then sorts. Two
// joined error texts can then be compared without regard to line order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every test gets its own relay. If it cannot start, the ASSERT in SetUp ends the test before its
// body runs, with relay_ left null.
class TGSend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeRelay::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    relay_ = std::move(*started);
  }

  // The 20 s default is far above any delay the tests give the relay, so only cases that pass a
  // shorter limit can time out.
  SendOptions options(std::chrono::milliseconds limit = 20s) const {
    return SendOptions{relay_->URL(), relay_->CAFile(), limit};
  }

  // Sends smallImage() to chatID with the given reply as the relay's default.
  Error sendWithReply(const std::string& chatID, RelayReply reply) {
    relay_->SetDefaultReply(std::move(reply));
    return SendTelegramImage(chatID, smallImage(), options());
  }

  std::unique_ptr<FakeRelay> relay_;
};

TEST_F(TGSend, ChatListEntriesAreTrimmedAndEachGetsOneRequest) {
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::string> chats;
  };
  const Case cases[] = {
      {"blanks around entries, group chat", " 123 , -456", {"-456", "123"}},
      {"duplicates are kept", "123,123", {"123", "123"}},
      {"empty entries are skipped", ",, 7 ,\t,", {"7"}},
      {"other white space", "\t1\n,\r2 ", {"1", "2"}},
      {"entries are not validated", "@shop channel", {"@shop channel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay keeps requests across cases, so only those after this count belong to the current
    // list.
    size_t before = relay_->RequestCount();
    Error err = SendTelegramImage(c.list, smallImage(), options());
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<RelayRequest> all = relay_->Requests();
    std::vector<std::string> chats;
    for (size_t i = before; i < all.size(); ++i) chats.push_back(all[i].Field("chat_id").value_or("<none>"));
    std::sort(chats.begin(), chats.end());
    EXPECT_EQ(chats, c.chats);
  }
}

// Each list here trims to no entries at all, so every send is refused as kInvalid before
// connecting, and ConnectionCount stays 0 over all four.
TEST_F(TGSend, ListWithoutChatsIsRequiredAndSendsNothing) {
  for (const char* list : {"", " ", ",", " , ,\t"}) {
    SCOPED_TRACE(std::string("list \"") + list + "\"");
    Error err = SendTelegramImage(list, smallImage(), options());
    EXPECT_EQ(err.message(), "chatID is required");
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
  }
  EXPECT_EQ(relay_->ConnectionCount(), 0u);
}

TEST_F(TGSend, UnusableImageFailsEachChatWithoutRequest) {
  struct Case {
    const char* name;
    raster::RasterImagePtr img;
    const char* want;
  };
  const Case cases[] = {
      {"none", nullptr, "chat_id 123: image is nil\nchat_id 123: image is nil"},
      {"empty image", raster::NewRasterImage(0, 0), "chat_id 123: invalid raster image\nchat_id 123: invalid raster image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No request is made, yet the failure still comes once per listed chat. The duplicate in "123,
    // 123" yields two identical lines joined by a newline.
    Error err = SendTelegramImage("123, 123", c.img, options());
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_EQ(relay_->ConnectionCount(), 0u);
}

// For a 2xx status, the first JSON value of the body decides. null, {} and objects whose keys are
// null or correctly typed fail unless ok is true, with code 0 and an empty description where those
// are absent. A wrong type for any occurrence of a key, a list, a string, a fraction, a cut-off
// object, plain text or an empty body counts as success. Statuses 300, 403 and 502 fail with the
// trimmed body in the text.
TEST_F(TGSend, ReplyDecidesTheSend) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"ok with other keys", 200, R"({"ok":true,"extra":1})", ""},
      {"ok false with code and description", 200, R"({"ok":false,"error_code":400,"description":"chat unavailable"})",
       "chat_id 123: telegram error 400: chat unavailable"},
      {"null", 200, "null", "chat_id 123: telegram error 0: "},
      {"empty object", 200, "{}", "chat_id 123: telegram error 0: "},
      {"only the first value is read", 200, R"({"ok":false} {"ok":true})", "chat_id 123: telegram error 0: "},
      {"null fields", 200, R"({"ok":null,"error_code":null,"description":null})", "chat_id 123: telegram error 0: "},
      {"any 2xx is judged by its body", 201, R"({"ok":false,"error_code":9,"description":"x"})",
       "chat_id 123: telegram error 9: x"},
      {"empty body", 200, "", ""},
      {"plain text", 200, "all good", ""},
      {"JSON list", 200, R"([{"ok":false}])", ""},
      {"JSON string", 200, R"("ok")", ""},
      {"code is a string", 200, R"({"ok":false,"error_code":"400"})", ""},
      {"ok is a string", 200, R"({"ok":"false"})", ""},
      {"description is a number", 200, R"({"ok":false,"description":5})", ""},
      {"code is a fraction", 200, R"({"ok":false,"error_code":1.5})", ""},
      {"cut-off object", 200, R"({"ok":false,"error_code":4)", ""},
      // Every occurrence of a repeated key must have the key's type; the last counts.
      {"ok given twice, the last counts", 200, R"({"ok":true,"ok":false,"error_code":1,"error_code":2})",
       "chat_id 123: telegram error 2: "},
      {"ok of the wrong type before false", 200, R"({"ok":"x","ok":false})", ""},
      {"code of the wrong type before a number", 200, R"({"ok":false,"error_code":"4","error_code":4})", ""},
      {"bad gateway, body trimmed", 502, "  Bad Gateway\n", "chat_id 123: telegram api status=502 body=Bad Gateway"},
      {"forbidden, empty body", 403, "", "chat_id 123: telegram api status=403 body="},
      {"3xx without a location", 300, R"({"ok":true})", R"(chat_id 123: telegram api status=300 body={"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayReply reply;
    reply.status = c.status;
    reply.body = c.body;
    Error err = sendWithReply("123", reply);
    EXPECT_EQ(err.message(), c.want);
    // A reply arrived, so none of these is a network failure.
    EXPECT_FALSE(err.Is(ErrorKind::kNetwork));
  }
}

TEST_F(TGSend, ReplyBodyIsCutAt65536Bytes) {
  // A failing record padded to an exact length: whole it decodes into a
  // failure, cut by even one byte it no longer decodes and counts as success.
  auto record = [](size_t length) {
    std::string head = R"({"ok":false,"error_code":7,"description":")";
    std::string tail = R"("})";
    // Padding is length minus head and tail, so the record is exactly length bytes long. Every
    // case here is far longer than head plus tail.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    size_t length;
    bool wantFailure;
  };
  const Case cases[] = {
      {"exactly the limit", kMaxReplyBytes, true},
      {"one byte over", kMaxReplyBytes + 1, false},
      {"far over", 3 * kMaxReplyBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayReply reply;
    reply.body = record(c.length);
    Error err = sendWithReply("5", reply);
    // One byte over the limit, the read body loses its closing quote and brace. It no longer
    // decodes and the send counts as success.
    EXPECT_EQ(!err.ok(), c.wantFailure) << err.message();
    if (c.wantFailure) {
      EXPECT_TRUE(err.message().starts_with("chat_id 5: telegram error 7: xxx"));
    }
  }

  // The error text of a failing status shows what was read: the first
  // 65,536 bytes.
  RelayReply reply;
  reply.status = 500;
  // kMaxReplyBytes a's followed by 1000 b's. If more than the limit were shown, a b would appear
  // or the shown size would exceed kMaxReplyBytes.
  reply.body = std::string(kMaxReplyBytes, 'a') + std::string(1000, 'b');
  Error err = sendWithReply("5", reply);
  const std::string prefix = "chat_id 5: telegram api status=500 body=";
  ASSERT_TRUE(err.message().starts_with(prefix + "aaa"));
  std::string shown = err.message().substr(prefix.size());
  EXPECT_EQ(shown.size(), kMaxReplyBytes);
  EXPECT_EQ(shown.find('b'), std::string::npos);
}

TEST_F(TGSend, JoinedErrorFollowsTheOrderOfFailure) {
  struct Case {
    const char* name;
    const char* slowChat;
    const char* want;
  };
  const Case cases[] = {
      {"second chat fails first", "111",
       "chat_id 222: telegram api status=403 body=\nchat_id 111: telegram api status=403 body="},
      {"first chat fails first", "222",
       "chat_id 111: telegram api status=403 body=\nchat_id 222: telegram api status=403 body="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both chats get a 403. The one named slowChat waits 1500 ms, so the other fails first and its
    // line leads the joined text, whatever its place in the list.
    RelayReply fast{.status = 403, .body = ""};
    RelayReply slow = fast;
    // Long enough that the fast send has surely failed before the slow reply.
    slow.delay = 1500ms;
    relay_->SetReplyForChat("111", std::string(c.slowChat) == "111" ? slow : fast);
    relay_->SetReplyForChat("222", std::string(c.slowChat) == "222" ? slow : fast);
    Error err = SendTelegramImage("111, 222", smallImage(), options());
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(TGSend, OneFailingChatDoesNotHideTheOthers) {
  // Only chat 2 fails, so the error holds only its line while chats 1 and 3 still send: three
  // requests in all.
  relay_->SetReplyForChat("2", RelayReply{.status = 200, .body = R"({"ok":false,"error_code":403,"description":"blocked"})"});
  Error err = SendTelegramImage("1,2,3", smallImage(), options());
  EXPECT_EQ(err.message(), "chat_id 2: telegram error 403: blocked");
  EXPECT_EQ(relay_->RequestCount(), 3u);
}

TEST_F(TGSend, FormHoldsFourPartsInOrderWithThePNG) {
  raster::RasterImagePtr img = smallImage();
  // The file name must match the minute just before or just after the send, since the send may
  // cross a minute boundary between the two readings.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(SendTelegramImage("-1001", img, options()).ok());
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(relay_->RequestCount(), 1u);
  RelayRequest req = relay_->Requests()[0];

  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/bot/sendDocument");
  ASSERT_EQ(req.partsError, "");
  ASSERT_EQ(req.parts.size(), 4u);

  // The three text fields come first in fixed order: the chat id as given, a fixed HTML caption
  // and parse_mode HTML. The document part follows them.
  const std::pair<const char*, std::string> fields[] = {
      {"chat_id", "-1001"}, {"caption", "Powered by <b>Odoo</b>"}, {"parse_mode", "HTML"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(fields[i].first);
    EXPECT_EQ(req.parts[i].name, fields[i].first);
    EXPECT_EQ(req.parts[i].content, fields[i].second);
    EXPECT_FALSE(req.parts[i].hasFilename);
    // Content-Disposition only: a text field carries no Content-Type.
    EXPECT_EQ(req.parts[i].headers.size(), 1u);
  }

  const fake::RelayPart& doc = req.parts[3];
  EXPECT_EQ(doc.name, "document");
  // Twelve digits are year, month, day, hour and minute, as NameIsTheMinuteAtUTCPlus7 shows
  // PNGFileName making them.
  EXPECT_TRUE(std::regex_match(doc.filename, std::regex(R"(\d{12}\.png)"))) << doc.filename;
  EXPECT_TRUE(doc.filename == PNGFileName(before) || doc.filename == PNGFileName(after)) << doc.filename;
  EXPECT_EQ(doc.contentType, "image/png");
  EXPECT_EQ(decodePNG(doc.content), (std::vector<std::string>{
                                        "#......#........",
                                        ".#....#.########",
                                        "..####..#......#",
                                    }));
}

TEST_F(TGSend, OnlyContentTypeIsAddedWithAFreshBoundary) {
  // Large enough (over 1 MiB of PNG) that a client adding "Expect:
  // 100-continue" by size would do so.
  raster::RasterImagePtr big = raster::NewRasterImage(4096, 2560);
  // A linear congruential sequence, taking the top byte of each state, fills the 4096 by 2560
  // image with bytes that do not compress well. This pushes the body past 1 MiB, as checked below.
  uint32_t seed = 12345;
  for (uint8_t& b : big->Content) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  ASSERT_TRUE(SendTelegramImage("1", big, options()).ok());
  ASSERT_TRUE(SendTelegramImage("1", smallImage(), options()).ok());
  std::vector<RelayRequest> reqs = relay_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GT(reqs[0].body.size(), 1u << 20);
  for (const RelayRequest& req : reqs) {
    std::vector<std::string> names;
    // Names are lowercased and sorted, so exactly Content-Length, Content-Type and Host must
    // appear, in any case. An Expect header or any other addition fails the match.
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      names.push_back(lower);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
    EXPECT_FALSE(req.boundary.empty());
    EXPECT_EQ(req.Header("Content-Type"), "multipart/form-data; boundary=" + req.boundary);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.partsError, "");
  }
  // Each send must pick its own boundary, so the same one appearing twice fails.
  EXPECT_NE(reqs[0].boundary, reqs[1].boundary);
}

TEST_F(TGSend, NoReplyIsASendFailure) {
  struct Case {
    const char* name;
    RelayReply reply;
    SendOptions opts;
    ErrorKind kind;
  };
  // untrusted drops the extra CA file so the relay's certificate is not accepted, and missingCA
  // names a file that does not exist. shortLimit gives 300 ms against a reply delayed by 5 s, so
  // only that case ends as kTimeout.
  SendOptions untrusted = options();
  untrusted.caFile.clear();
  SendOptions missingCA = options();
  missingCA.caFile = relay_->CAFile() + ".missing";
  SendOptions shortLimit = options(300ms);
  const Case cases[] = {
      {"connection closed without reply", RelayReply{.closeWithoutReply = true}, options(), ErrorKind::kNetwork},
      {"certificate not trusted", RelayReply{}, untrusted, ErrorKind::kNetwork},
      {"extra CA file missing", RelayReply{}, missingCA, ErrorKind::kNetwork},
      {"time limit", RelayReply{.delay = 5s}, shortLimit, ErrorKind::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetDefaultReply(c.reply);
    Error err = SendTelegramImage("9", smallImage(), c.opts);
    EXPECT_TRUE(err.message().starts_with("chat_id 9: send request failed: ")) << err.message();
    EXPECT_TRUE(err.Is(c.kind)) << err.message();
  }
  // The relay did see connections, which sets these failures apart from the refusals elsewhere
  // that leave ConnectionCount at 0.
  EXPECT_NE(relay_->ConnectionCount(), 0u);
}

TEST_F(TGSend, TimeLimitWhileReadingTheBodyJudgesWhatArrived) {
  // The record arrives whole, the padding after it never does: the reply
  // counts, and what was read decides it.
  const std::string record = R"({"ok":false,"error_code":5,"description":"slow"})";
  RelayReply reply{.body = record + std::string(100, ' ')};
  // stallAfter lets exactly the record's bytes out and holds back the 100 spaces. With a 3 s limit
  // the read times out, yet the record already read decides the result: telegram error 5: slow,
  // not a send failure.
  reply.stallAfter = record.size();
  relay_->SetDefaultReply(reply);
  // The relay never finishes the body, so only the time limit ends the read.
  Error err = SendTelegramImage("3", smallImage(), options(3s));
  EXPECT_EQ(err.message(), "chat_id 3: telegram error 5: slow");
}

TEST_F(TGSend, MissingCAFileIsNamedInTheError) {
  SendOptions opts = options();
  opts.caFile = relay_->CAFile() + ".missing";
  Error err = SendTelegramImage("9", smallImage(), opts);
  // The text must hold the variable name followed by the path, so it shows which setting points at
  // the missing file.
  EXPECT_NE(err.message().find("VARNEL_TELEGRAM_CA_FILE " + opts.caFile), std::string::npos) << err.message();
}

TEST_F(TGSend, AuthoritiesFileReplacedInPlaceIsTakenUp) {
  // The loaded authorities are kept between sends; a file written anew (a
  // renewed certificate) is read again on the next send.
  testsupport::TempDir dir;
  std::string ca = dir.File("extra.pem");
  // The test works on a copy of the first relay's CA, so the file can be overwritten later without
  // touching the relay's own.
  std::filesystem::copy_file(relay_->CAFile(), ca);
  SendOptions first{relay_->URL(), ca, 20s};
  Error sent = SendTelegramImage("1", smallImage(), first);
  ASSERT_TRUE(sent.ok()) << sent.message();

  auto other = FakeRelay::Start();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  SendOptions second{(*other)->URL(), ca, 20s};
  // The second relay has its own CA, which the authorities loaded from the copy do not trust.
  Error untrusted = SendTelegramImage("2", smallImage(), second);
  EXPECT_TRUE(untrusted.Is(ErrorKind::kNetwork)) << untrusted.message();

  std::filesystem::copy_file((*other)->CAFile(), ca, std::filesystem::copy_options::overwrite_existing);
  // The modification time is moved 2 s on, so the rewritten file differs in time from the one
  // already loaded.
  std::filesystem::last_write_time(ca, std::filesystem::last_write_time(ca) + 2s);
  sent = SendTelegramImage("3", smallImage(), second);
  EXPECT_TRUE(sent.ok()) << "second relay after the file changed: " << sent.message();
  // The first relay now fails, so the reloaded authorities replaced the earlier ones rather than
  // being added to them.
  Error old = SendTelegramImage("4", smallImage(), first);
  EXPECT_TRUE(old.Is(ErrorKind::kNetwork)) << "first relay is no longer trusted: " << old.message();
}

TEST(TGSendNoRelay, RefusedConnectionIsANetworkFailure) {
  std::string url;
  {
    auto relay = FakeRelay::Start();
    ASSERT_TRUE(relay.has_value());
    url = (*relay)->URL();
  }  // the port is closed again
  // The relay is gone by now, so the connection is refused: kNetwork rather than kTimeout, with no
  // extra CA file.
  Error err = SendTelegramImage("9", smallImage(), SendOptions{url, "", 20s});
  EXPECT_TRUE(err.message().starts_with("chat_id 9: send request failed: ")) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kNetwork));
  EXPECT_FALSE(err.Is(ErrorKind::kTimeout));
}

TEST_F(TGSend, EnvironmentNamesTheRelay) {
  ScopedEnv ca(kCAFileVariable, relay_->CAFile());
  {
    ScopedEnv url(kRelayURLVariable, relay_->URL());
    // With no options passed, the relay URL and CA file come from the two variables set above.
    Error err = SendTelegramImage("77", smallImage());
    EXPECT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(relay_->RequestCount(), 1u);
    EXPECT_EQ(relay_->Requests()[0].Field("chat_id"), "77");
  }

  SendOptions fromEnv = OptionsFromEnvironment();
  EXPECT_EQ(fromEnv.caFile, relay_->CAFile());
  // OptionsFromEnvironment sets a 30 s limit, unlike the fixture's 20 s.
  EXPECT_EQ(fromEnv.timeLimit, 30s);

  std::string httpURL = relay_->URL();
  // Replacing the first five characters, "https", with "http" keeps the host, port and path of the
  // working URL.
  httpURL.replace(0, 5, "http");
  struct Case {
    const char* name;
    std::optional<std::string> url;
    const char* want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "create request failed: VARNEL_TELEGRAM_RELAY_URL is not set"},
      {"empty", "", "create request failed: VARNEL_TELEGRAM_RELAY_URL is not set"},
      {"http", httpURL, "create request failed: VARNEL_TELEGRAM_RELAY_URL must be an https URL"},
      {"no scheme", "127.0.0.1/sendDocument", "create request failed: VARNEL_TELEGRAM_RELAY_URL must be an https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv url(kRelayURLVariable, c.url);
    Error err = SendTelegramImage("1, 2", smallImage());
    // Both chats fail at once, so their order is not fixed.
    EXPECT_EQ(sortedLines(err.message()),
              sortedLines(fmt::format("chat_id 1: {}\nchat_id 2: {}", c.want, c.want)));
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
  }
  // Only the first send connected; none of the unset, empty or non-https URLs reached the relay.
  EXPECT_EQ(relay_->ConnectionCount(), 1u);
}

TEST(TGSendDebug, DebugSwitchReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // Values are trimmed and compared without regard to case, so " TRUE ", "Debug", "1", "on" and
  // "yes" enable debug output. "0", "off", "enabled", an empty value, "no" and an unset variable
  // do not.
  const Case cases[] = {
      {" TRUE ", true}, {"Debug", true}, {"1", true},       {"on", true},   {"yes", true}, {"\ttrue\n", true},
      {"0", false},     {"off", false},  {"enabled", false}, {"", false},   {"no", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env(kDebugVariable, c.value);
    EXPECT_EQ(isDebugEnabled(), c.want);
  }
}

TEST_F(TGSend, DebugLinePrintsStatusAndTrimmedBody) {
  RelayReply reply{.status = 502, .body = "  Bad Gateway\n"};
  {
    ScopedEnv env(kDebugVariable, "yes");
    ::testing::internal::CaptureStdout();
    (void)sendWithReply("1", reply);  // the reply is checked in ReplyDecidesTheSend
    // With debug on, exactly one line goes to standard output, showing the status and the body
    // trimmed as in the error text.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[tgsend] status=502 body=Bad Gateway\n");
  }
  {
    ScopedEnv env(kDebugVariable, "off");
    ::testing::internal::CaptureStdout();
    (void)sendWithReply("1", reply);
    // With debug off, the same reply writes nothing to standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

// A runner that records the names of the tasks it is given and runs them
// on threads of its own, or refuses them all.
class RecordingRunner final : public TaskRunner {
 public:
  explicit RecordingRunner(bool refuse = false) : refuse_(refuse) {}
  // The name is recorded before the decision, so a refused task still appears in names(). A
  // refusal returns an error without running the task.
  Error Go(std::string name, std::function<void()> task) override {
    {
      std::scoped_lock lock(mu_);
      names_.push_back(name);
    }
    if (refuse_) return Error::New("no threads left");
    return threads_.Go(std::move(name), std::move(task));
  }
  std::vector<std::string> names() {
    std::scoped_lock lock(mu_);
    // The copy is sorted so the check does not depend on the order in which tasks were handed
    // over.
    std::vector<std::string> sorted = names_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  const bool refuse_;
  std::mutex mu_;  // guards names_
  std::vector<std::string> names_;
  ThreadGroup threads_;
};

TEST_F(TGSend, EachChatIsATaskOfTheRunnerAndAllShareOneEncoding) {
  RecordingRunner runner;
  size_t encodings = 0;
  // Counts encoder calls. For three chats it must run once, and all three document parts must hold
  // the same bytes.
  const PNGEncoder counting = [&](const raster::RasterImage& img) {
    ++encodings;
    return raster::EncodePNG(img);
  };
  Error err = SendTelegramImageWith("1, 2,3", smallImage(), options(), &runner, counting);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(encodings, 1u);
  // "1, 2,3" yields one task per chat, each named telegram send chat_id= followed by the trimmed
  // id.
  EXPECT_EQ(runner.names(), (std::vector<std::string>{"telegram send chat_id=1", "telegram send chat_id=2",
                                                      "telegram send chat_id=3"}));
  std::vector<RelayRequest> reqs = relay_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const RelayRequest& req : reqs) {
    ASSERT_EQ(req.parts.size(), 4u);
    EXPECT_TRUE(req.parts[3].content == reqs[0].parts[3].content);
  }
  EXPECT_EQ(decodePNG(reqs[0].parts[3].content), (std::vector<std::string>{
                                                     "#......#........",
                                                     ".#....#.########",
                                                     "..####..#......#",
                                                 }));
  // An image that cannot be encoded is refused before any encoding, not
  // once per chat.
  encodings = 0;
  EXPECT_FALSE(SendTelegramImageWith("1,2", raster::NewRasterImage(0, 0), options(), &runner, counting).ok());
  EXPECT_EQ(encodings, 0u);
}

TEST_F(TGSend, SendThatCannotStartFailsItsChatOnly) {
  RecordingRunner refusing(true);
  // Each task is refused, so each chat fails with start send failed and no connection is made. The
  // lines follow list order here.
  Error err = SendTelegramImage("1,2", smallImage(), options(), &refusing);
  EXPECT_EQ(err.message(), "chat_id 1: start send failed: no threads left\nchat_id 2: start send failed: no threads left");
  EXPECT_EQ(relay_->ConnectionCount(), 0u);
}

TEST_F(TGSend, CheckRelayNamesWhatIsMissing) {
  SendOptions http = options();
  http.relayURL.replace(0, 5, "http");
  struct Case {
    const char* name;
    std::string url;
    const char* want;  // empty: usable
  };
  const Case cases[] = {
      {"configured", relay_->URL(), ""},
      {"unset", "", "VARNEL_TELEGRAM_RELAY_URL is not set"},
      {"http", http.relayURL, "VARNEL_TELEGRAM_RELAY_URL must be an https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendOptions opts = options();
    opts.relayURL = c.url;
    // An empty message means the relay settings are usable. CheckRelay only inspects the options,
    // so no case connects.
    EXPECT_EQ(CheckRelay(opts).message(), c.want);
  }
  EXPECT_EQ(relay_->ConnectionCount(), 0u);
}

TEST(TGSendFileName, NameIsTheMinuteAtUTCPlus7) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_seconds at;
    const char* want;
  };
  // Each time is shifted 7 h ahead and cut to the minute. The afternoon case, 8:30:59 UTC, becomes
  // 15:30:59 and then 1530 in the name. The first case crosses into the next day, month and year,
  // and the third lands on a leap day's midnight.
  const Case cases[] = {
      {"new year across the offset", sys_days{2023y / 12 / 31} + 23h + 59min + 30s, "202401010659.png"},
      {"afternoon", sys_days{2024y / 3 / 9} + 8h + 30min + 59s, "202403091530.png"},
      {"leap day", sys_days{2024y / 2 / 28} + 17h, "202402290000.png"},
      {"one second before midnight there", sys_days{1999y / 12 / 31} + 16h + 59min + 59s, "199912312359.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PNGFileName(c.at), c.want);
  }
}

}  // namespace
}  // namespace varnel::tgsend
