/*
 * Drives the Telegram print route through telegramHandler with a fixture that gives each test a
 * fresh Service, logging to a temporary file, and no relay address. Tests check the reply
 * document, the CORS headers and the run log. Status polls get a status envelope and leave no
 * trace. Ignored or unsupported requests still get the success document, with a warning logged.
 * Images and test prints start a background send, whose failure is awaited in the log. Do builds
 * each request from a method, the chat_id path value, a fixed remote address and the body.
 */
#include "routes/telegram.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tgsend/send.h"
#include "service/service.h"
#include "support/epos_documents.h"
#include "support/scoped_env.h"
#include "support/service_log.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::kEposSuccess;
using testsupport::Soap;

// An image element 8 wide and 2 high followed by a feed cut, shared by the tests that need a
// document the handler sends as an image.
const std::string kImageDoc = Soap("<image width=\"8\" height=\"2\">gAE=</image><cut type=\"feed\"/>");

// Without a relay every send fails at once and without any network, which
// is enough to see which task the handler started; the relay round trip is
// covered by the integration tests.
class TelegramTest : public ::testing::Test {
 protected:
  // Each test writes to its own log file in its own temporary directory, so LogText sees only that
  // test's lines.
  void SetUp() override { s_.Log().SetPath(dir_.File("run.log")); }

  http::ResponseWriter Do(const std::string& method, const std::string& chatID, const std::string& body) {
    http::Request r;
    r.method = method;
    r.pathValues["chat_id"] = chatID;
    // The WARN and INFO lines below are matched against this fixed remote address.
    r.remoteAddr = "192.0.2.20:7000";
    r.SetBody(body);
    http::ResponseWriter w;
    telegramHandler(s_, w, r);
    return w;
  }
  std::string LogText() { return testsupport::LogText(s_); }
  // Sends run as background tasks, so their failure lines can appear after Do returns; this waits
  // for such a line with a ten-second limit.
  bool WaitForLog(const std::string& line) { return testsupport::WaitForLog(s_, line, 1, 10s); }

  // Declared before s_, so the relay variable is already unset when the Service is built and is
  // restored only after the Service is destroyed.
  testsupport::ScopedEnv noRelay_{tgsend::kRelayURLVariable, std::nullopt};
  testsupport::TempDir dir_{"varnel-telegram-"};
  Service s_;
};

// Replies other than the preflight allow only Content-Type, a narrower list than the one given on
// OPTIONS.
void expectCORS(const http::ResponseWriter& w) {
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "Content-Type");
}

// The success reply is application/xml, unlike the text/xml; charset=utf-8 used for the status
// envelope.
void expectSuccess(const http::ResponseWriter& w) {
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kEposSuccess);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/xml");
  expectCORS(w);
}

// An empty SOAP body is a status poll, and it is answered the same way for a plain chat ID and for
// one with spaces and a comma.
TEST_F(TelegramTest, StatusDocumentIsAnsweredWithStatusTwo) {
  for (const char* chatID : {"123", " 1,2 "}) {
    SCOPED_TRACE(chatID);
    http::ResponseWriter w = Do("POST", chatID, Soap(""));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(w.body(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<response success=\"true\" code=\"\" status=\"2\" battery=\"0\" "
              "xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"/></s:Body></s:Envelope>");
    expectCORS(w);
  }
  // Polled every few seconds: no log line, nothing sent.
  EXPECT_EQ(LogText(), "");
  // None of the polls started a background task.
  EXPECT_TRUE(s_.RunningTasks().empty());
}

// Only an ID made entirely of whitespace counts as blank; a lone comma does not.
TEST(TelegramChatID, Blankness) {
  EXPECT_TRUE(isBlankChatID(""));
  EXPECT_TRUE(isBlankChatID(" "));
  EXPECT_TRUE(isBlankChatID("\t \r\n"));
  EXPECT_FALSE(isBlankChatID(" 123 "));
  EXPECT_FALSE(isBlankChatID(","));
}

TEST_F(TelegramTest, PreflightAndOtherMethods) {
  http::ResponseWriter w = Do("OPTIONS", "123", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // What the tills' SDK sends with every request.
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "Content-Type, If-Modified-Since, SOAPAction");
  // Only the preflight gets the private-network grant; the refused methods below must lack it.
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Private-Network"), "true");
  // Even a valid image document does not get GET or PUT past the method check.
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    w = Do(method, "123", kImageDoc);
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), "Method not allowed\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    expectCORS(w);
    EXPECT_FALSE(w.header().Has("Access-Control-Allow-Private-Network"));
  }
  // Neither the preflight nor the refused methods write anything to the log.
  EXPECT_EQ(LogText(), "");
}

TEST_F(TelegramTest, IgnoredRequestsStillGetTheSuccessDocument) {
  struct Case {
    const char* name;
    std::string chatID;
    std::string body;
    std::string wantLog;
  };
  const std::string pulse = Soap("<pulse drawer=\"drawer_1\"/>");
  // The blank-chat cases show that the blank check runs before status and image handling. A status
  // poll with a blank chat gets the success document, not the status envelope, and a body that is
  // not a valid image is not reported as broken. Command words are matched case-sensitively, and
  // the chat ID is logged exactly as sent.
  const Case cases[] = {
      {"blank chat with an image", " ", kImageDoc, "WARN: telegram request ignored: empty chatID remote=192.0.2.20:7000\n"},
      {"blank chat with a broken image", "", "image", "WARN: telegram request ignored: empty chatID remote=192.0.2.20:7000\n"},
      // There are no chats to be ready: a status request is no exception.
      {"blank chat with a status request", " ", Soap(""),
       "WARN: telegram request ignored: empty chatID remote=192.0.2.20:7000\n"},
      {"drawer pulse", "123", pulse,
       "WARN: telegram request ignored: unsupported command chatID=123 body_size=" + std::to_string(pulse.size()) + "\n"},
      {"case-sensitive words", "123", "Image TEST PRINT",
       "WARN: telegram request ignored: unsupported command chatID=123 body_size=16\n"},
      {"untrimmed chat in the log", " 123 ", "",
       "WARN: telegram request ignored: unsupported command chatID= 123  body_size=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file only grows, so the size taken here marks where this request's lines begin.
    size_t before = LogText().size();
    expectSuccess(Do("POST", c.chatID, c.body));
    std::string log = LogText().substr(before);  // this request's lines
    // Every request gets this INFO line, ignored ones included, with the chat ID untrimmed.
    EXPECT_NE(log.find("INFO: telegram request: remote=192.0.2.20:7000 chatID=" + c.chatID + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
  }
  // No case got as far as starting a send.
  EXPECT_EQ(LogText().find("telegram send"), std::string::npos);
}

// A payload that is not base64 fails the whole parse. The reply is a plain-text 500, and the
// logged error is the SOAP envelope failure.
TEST_F(TelegramTest, BrokenImageIsRefused) {
  http::ResponseWriter w = Do("POST", "123", Soap("<image width=\"8\" height=\"1\">not base64!</image>"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Failed to parse image data\n");
  expectCORS(w);
  EXPECT_NE(LogText().find("ERROR: telegram parse image failed: chatID=123 err=failed to unmarshal SOAP envelope: "),
            std::string::npos);
}

TEST_F(TelegramTest, ImageAndTestPageAreSentByTheirOwnTasks) {
  struct Case {
    const char* name;
    std::string chatID;
    std::string body;
    std::string wantLog;
  };
  // When a document holds both the "Test print" text and an image, the image task runs. Each send
  // error begins with chat_id and the ID, which ties the awaited line to its case.
  const Case cases[] = {
      {"image", "111", kImageDoc, "ERROR: telegram send image failed: chatID=111 err=chat_id 111: "},
      {"image wins over test print", "222", Soap("<text>Test print</text><image width=\"8\" height=\"1\">AQ==</image>"),
       "ERROR: telegram send image failed: chatID=222 err=chat_id 222: "},
      {"test print", "333", Soap("<text>Test print</text>"),
       "ERROR: telegram send test page failed: chatID=333 err=chat_id 333: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSuccess(Do("POST", c.chatID, c.body));
    // The reply comes back before the send finishes, so the failure is awaited in the log instead
    // of being checked at once.
    EXPECT_TRUE(WaitForLog(c.wantLog)) << LogText();
  }
}

}  // namespace
}  // namespace varnel
