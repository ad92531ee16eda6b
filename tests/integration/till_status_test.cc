// What tills learn of a printer's state, against the real server on
// loopback and fake printers that answer DLE EOT: the SDK's status request.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "routes/routes.h"
#include "service/service.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using testsupport::FakeStatus;

constexpr auto kWait = 15s;
constexpr uint32_t kPaperEndStatus = 8 | 131072 | 524288;

std::string soap(const std::string& inner) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" + inner +
         "</epos-print></s:Body></s:Envelope>";
}

// The SDK's status document.
const std::string kStatusDoc = soap("");

std::string eposResponse(bool success, const std::string& code, uint32_t status) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<response success=\"" + std::string(success ? "true" : "false") + "\" code=\"" + code + "\" status=\"" +
         std::to_string(status) + "\" battery=\"0\" xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"/>"
         "</s:Body></s:Envelope>";
}

class TillStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("till_status_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<FakePrinter> startPrinter(FakePrinterOptions options = {}) {
    auto p = FakePrinter::Start(options);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Starts the service with printers of those names at those addresses.
  void StartService(const std::vector<std::pair<std::string, std::string>>& printers) {
    std::string config = "{";
    for (const auto& [name, address] : printers) {
      if (config.size() > 1) config += ',';
      config += fmt::format(R"("{}":{{"address":"{}"}})", name, address);
    }
    std::ofstream(dir_ / "config.json") << config << "}";
    service_ = std::make_unique<Service>(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
    service_->Start((dir_ / "config.json").string(), (dir_ / "run.log").string());
    auto port = service_->WaitListening(5s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  testing::HttpReply Post(const std::string& name, const std::string& body) {
    // What the SDK sends with every request.
    auto reply = testing::HttpDo(port_, "POST", "/" + name + "/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000",
                                 body,
                                 {{"Content-Type", "text/xml; charset=utf-8"},
                                  {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"},
                                  {"SOAPAction", "\"\""}});
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }

  std::string LogText() {
    auto text = service_->Log().ReadAll();
    return text ? *text : "";
  }
  bool WaitForLog(const std::string& line, size_t n = 1) {
    return testsupport::WaitForText([&] { return LogText(); }, line, n, kWait);
  }
  // Polls the status request until its reply is `want` (the entry goes
  // stale after a few seconds, so this waits for a fresh look).
  bool WaitForStatusReply(const std::string& name, const std::string& want) {
    return testsupport::WaitUntil([&] { return Post(name, kStatusDoc).body == want; }, kWait);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
};

TEST_F(TillStatus, StatusRequestFollowsThePrinterWithOneConnectionAtATime) {
  auto kitchen = startPrinter();
  auto gone = startPrinter({.mode = testsupport::FakeMode::kRefuse});
  ASSERT_TRUE(kitchen && gone);
  StartService({{"kitchen", kitchen->Address()}, {"gone", gone->Address()}});

  testing::HttpReply reply = Post("kitchen", kStatusDoc);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reply.body, eposResponse(true, "", 2));
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Post("gone", kStatusDoc).body, eposResponse(false, "EX_BADPORT", 1));

  // A fresh state is answered without connecting.
  ASSERT_TRUE(kitchen->WaitForFinished(0, kWait));
  kitchen->SetStatus(FakeStatus::kPaperEnd);
  EXPECT_EQ(Post("kitchen", kStatusDoc).body, eposResponse(true, "", 2));
  EXPECT_EQ(kitchen->ConnectionCount(), 1u);

  // Once it is stale, tills polling together make one connection.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !service_->PrinterStates().Fresh("kitchen", 3s); }, kWait));
  std::vector<std::string> bodies(6);
  std::vector<std::thread> tills;
  for (std::string& body : bodies) tills.emplace_back([&] { body = Post("kitchen", kStatusDoc).body; });
  for (std::thread& t : tills) t.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, eposResponse(true, "", kPaperEndStatus));
  EXPECT_EQ(kitchen->ConnectionCount(), 2u);

  kitchen->SetStatus(FakeStatus::kReady);
  ASSERT_TRUE(WaitForStatusReply("kitchen", eposResponse(true, "", 2)));
  // Polls leave no lines in the run log.
  EXPECT_EQ(LogText().find("epos request"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("unsupported"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace varnel
