// The alert document and the sender's queue, without a network receiver
// (the integration tests post to real ones).
#include "service/alerts.h"

#include <chrono>
#include <regex>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/runlog.h"
#include "base/tasks.h"
#include "support/fake_printer.h"
#include "support/prom_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel::alerts {
namespace {

using namespace std::chrono_literals;

TEST(Alerts, EncodeAlertWritesOneEventsKeys) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765854245123));
  boost::json::value state = boost::json::parse(EncodeAlert(
      {.printer = "后厨 \"A\"", .event = "state", .state = "paper_out", .message = "a <b>", .time = t}));
  EXPECT_EQ(state.at("printer"), "后厨 \"A\"");
  EXPECT_EQ(state.at("event"), "state");
  EXPECT_EQ(state.at("state"), "paper_out");
  EXPECT_EQ(state.at("message"), "a <b>");
  EXPECT_EQ(state.at("time_ms").to_number<int64_t>(), 1765854245123);
  EXPECT_FALSE(state.as_object().contains("page"));
  // Local time with its offset, to the second.
  std::string time(state.at("time").as_string());
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << time;

  boost::json::value lost =
      boost::json::parse(EncodeAlert({.printer = "bar", .event = "page_lost", .page = 3, .message = "m", .time = t}));
  EXPECT_EQ(lost.at("page").to_number<int64_t>(), 3);
  EXPECT_FALSE(lost.as_object().contains("state"));

  boost::json::value held = boost::json::parse(
      EncodeAlert({.printer = "bar", .event = "job_held", .job = "1765854245123-000", .message = "m", .time = t}));
  EXPECT_EQ(held.at("job"), "1765854245123-000");
  EXPECT_FALSE(held.as_object().contains("state"));
  EXPECT_FALSE(held.as_object().contains("page"));
}

class AlertSender : public ::testing::Test {
 protected:
  void SetUp() override { log_.SetPath(dir_.File("run.log")); }
  std::string LogText() { return log_.ReadAll().value_or(""); }
  // varnel_alerts_total of that outcome in `m`'s exposition.
  static double Alerts(const metrics::Metrics& m, const char* outcome) {
    Result<testsupport::Samples> s = testsupport::ParseExposition(m.Expose({}));
    EXPECT_TRUE(s.has_value());
    return s ? (*s)[testsupport::Series("varnel_alerts_total", {{"outcome", outcome}})] : -1;
  }

  testsupport::TempDir dir_{"varnel-alerts-"};
  RunLog log_;
};

TEST_F(AlertSender, NothingIsSentWithoutAURL) {
  ThreadGroup tasks;
  int asked = 0;
  Sender sender(log_, tasks, [&] {
    ++asked;
    return Options{};
  });
  sender.Send({.printer = "p", .event = "state", .state = "offline"});
  tasks.Wait();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(LogText(), "");
}

TEST_F(AlertSender, GivesUpAfterItsAttemptsAndStopCutsThePausesShort) {
  metrics::Metrics counts;
  auto refused = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kRefuse});
  ASSERT_TRUE(refused.has_value());
  const std::string url = "http://" + (*refused)->Address() + "/alert";
  {
    ThreadGroup tasks;
    Sender sender(
        log_, tasks, [&] { return Options{.url = url, .timeLimit = 2s, .retryPauses = {1ms, 1ms}}; }, &counts);
    sender.Send({.printer = "p", .event = "state", .state = "offline"});
    ASSERT_TRUE(testsupport::WaitForText([&] { return LogText(); }, "ERROR: alert send failed: printer=p event=state",
                                         1, 20s))
        << LogText();
  }
  EXPECT_EQ(Alerts(counts, "failed"), 1);
  EXPECT_EQ(Alerts(counts, "dropped"), 0);
  // A pause of an hour after a first attempt that a receiver cut off:
  // Stop ends the wait, and the task ends with it.
  auto cutting = testsupport::FakePrinter::Start({.dropAfterBytes = 1});
  ASSERT_TRUE(cutting.has_value());
  ThreadGroup tasks;
  Sender sender(
      log_, tasks,
      [&] { return Options{.url = "http://" + (*cutting)->Address() + "/alert", .timeLimit = 2s, .retryPauses = {1h}}; },
      &counts);
  sender.Send({.printer = "q", .event = "state", .state = "offline"});
  ASSERT_TRUE((*cutting)->WaitForFinished(0, 20s));
  sender.Stop();
  tasks.Wait();
  EXPECT_EQ((*cutting)->ConnectionCount(), 1u);
  sender.Send({.printer = "r", .event = "page_lost", .page = 1});  // dropped: stopped
  tasks.Wait();
  // The one cut off in its pause and the one sent after the stop.
  EXPECT_EQ(Alerts(counts, "dropped"), 2);
  EXPECT_EQ(Alerts(counts, "failed"), 1);
  EXPECT_EQ(Alerts(counts, "sent"), 0);
  // Neither was given up as failed: both were dropped by the stop.
  std::string log = LogText();
  EXPECT_EQ(log.find("alert send failed: printer=q"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN: alert dropped: stopping printer=q event=state\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN: alert dropped: stopping printer=r event=page_lost\n"), std::string::npos) << log;
}

// A receiver that takes the post and never answers: the alerts waiting
// behind it are dropped at the stop, and the post itself ends when its job
// is cut, long before its time limit.
TEST_F(AlertSender, CutEndsAPostToAHungReceiver) {
  auto hung = testsupport::FakePrinter::Start({.answersStatus = false});
  ASSERT_TRUE(hung.has_value());
  ThreadGroup tasks;
  Sender sender(log_, tasks, [&] {
    return Options{.url = "http://" + (*hung)->Address() + "/alert", .timeLimit = 60s, .retryPauses = {}};
  });
  CancelSource job;
  {
    CancelScope scope(job.Token());
    sender.Send({.printer = "a", .event = "state", .state = "offline"});
    sender.Send({.printer = "b", .event = "state", .state = "offline"});
  }
  ASSERT_TRUE((*hung)->WaitForTotalBytes(1, 20s));
  auto start = std::chrono::steady_clock::now();
  sender.Stop();
  job.Cut();
  tasks.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string log = LogText();
  EXPECT_NE(log.find("WARN: alert dropped: stopping printer=a event=state\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN: alert dropped: stopping printer=b event=state\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("alert send failed"), std::string::npos) << log;
  EXPECT_EQ((*hung)->ConnectionCount(), 1u);
}

}  // namespace
}  // namespace varnel::alerts
