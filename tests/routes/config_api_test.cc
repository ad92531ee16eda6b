// The configuration API driven directly: validation and its messages, the
// file written by a save, the listing with display defaults, the reload,
// the test print, and saves, lists and reloads racing on one file.
#include "routes/config_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "routes/pages.h"
#include "printer/eprinter.h"
#include "printer/tcp_printer.h"
#include "service/config_file_for_test.h"
#include "service/service.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A registry printer that records calls; its print fails when told to.
class RecordingPrinter : public printer::EPrinter {
 public:
  // Counts print calls and whether a non-null image arrived. Each print returns the error given
  // here, and the default empty Error is what TestPrint treats as success.
  explicit RecordingPrinter(Error printErr = {}) : printErr_(std::move(printErr)) {}
  std::string Address() const override { return "127.0.0.1:9"; }
  Error OpenCashBox() const override { return {}; }
  Error Ping() const override { return {}; }
  Error PrintRasterImage(raster::RasterImagePtr img) const override {
    ++prints;
    gotImage = img != nullptr;
    return printErr_;
  }
  Error PrintRaw(std::span<const uint8_t>) const override { return {}; }
  // Mutable because the overridden methods are const. Atomic so the test thread reads plain
  // values.
  mutable std::atomic<int> prints{0};
  mutable std::atomic<bool> gotImage{false};

 private:
  Error printErr_;
};

// Each test gets its own temporary directory. SetUp points the service's config and log at files
// there before any handler runs.
class ConfigAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Config().SetPath(cfg());
    s_.Log().SetPath(log());
  }
  void TearDown() override {
    // A save's reload runs on its own thread and uses the service: let it end.
    EXPECT_TRUE(waitReloads(reloads_));
  }

  std::string cfg() const { return dir_.File("config.json"); }
  std::string log() const { return dir_.File("run.log"); }

  // A request built in memory runs its handler to the end within the call.
  template <class Handler>
  http::ResponseWriter call(Handler handler, std::string method, std::string body = "",
                            std::string remote = "127.0.0.1:50123") {
    // The Host is the local listener's own address, because a foreign Host is refused as a remote
    // client would be (see ForeignHostOrOriginIsRefusedLikeARemoteClient).
    http::Request r;
    r.method = std::move(method);
    r.SetBody(std::move(body));
    r.remoteAddr = std::move(remote);
    r.header.Set("Host", "127.0.0.1:8069");
    http::ResponseWriter w;
    handler(s_, w, r);
    // The pointer comparison only compiles when the handler has configAPIHandler's type, so other
    // handler types skip it. Only a successful POST to the config API counts, because each such
    // save starts a reload that logs one outcome line.
    if constexpr (std::is_same_v<Handler, decltype(&configAPIHandler)>) {
      if (handler == configAPIHandler && r.method == "POST" && w.status() == 200) ++reloads_;
    }
    return w;
  }
  http::ResponseWriter save(std::string body) { return call(configAPIHandler, "POST", std::move(body)); }
  http::ResponseWriter list() { return call(configAPIHandler, "GET"); }

  // The run log's messages without time stamps. Read under the log's own
  // lock, so a reload that wrote its last line has let go of the service.
  std::vector<std::string> logLines() { return testsupport::LogMessages(s_.Log().ReadAll().value_or("")); }
  // Counts whole log messages starting with the prefix.
  int countLines(std::string_view prefix) {
    auto lines = logLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Waits until `n` reloads have logged their outcome.
  bool waitReloads(int n, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A reload logs either the success or the failure line, so both count towards n.
    while (countLines("INFO: printers reloaded: ") + countLines("ERROR: reload printers: ") < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);  // polling the log file with a deadline
    }
    return true;
  }
  std::string fileContent() {
    auto c = file::ReadFile(cfg());
    // A marker that no valid content matches, so comparisons can tell an absent file from an empty
    // one.
    return c ? *c : "<missing>";
  }
  void reload() {
    // Counted before the call so TearDown waits for it too. ReloadSwaps reads the outcome right
    // after the call, so the reload has finished by the time it returns.
    ++reloads_;
    reloadPrinters(s_);
  }
  void writeFile(std::string_view content) { ASSERT_TRUE(file::WriteFile(cfg(), content).ok()); }

  // Declared before s_, so the directory outlives the service that writes into it: members are
  // destroyed in reverse order.
  testsupport::TempDir dir_{"varnel-config-api-"};
  Service s_;
  std::atomic<int> reloads_{0};  // reloads started, each logs one outcome line
};

TEST_F(ConfigAPITest, SaveRejectsTheFirstFailingEntryWithItsMessage) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // The cases fix the checking order. Entries are checked one at a time. Within an entry the order
  // is name, duplicate, address, cut command, drawer command, paper width (2400 passes, 2401
  // fails) and margin (4800 passes, 4801 fails). Backups are checked only after every entry has
  // passed.
  const Case kCases[] = {
      {"not JSON", "hello", "Invalid request body"},
      {"empty body", "", "Invalid request body"},
      {"truncated", "[{\"name\":\"a\"", "Invalid request body"},
      {"object instead of list", "{\"name\":\"a\"}", "Invalid request body"},
      {"element not an object", "[1]", "Invalid request body"},
      {"string paper width", R"([{"name":"a","address":"1.2.3.4","paper_width":"576"}])", "Invalid request body"},
      {"fractional margin", R"([{"name":"a","address":"1.2.3.4","margin_bottom":1.5}])", "Invalid request body"},
      {"number name", R"([{"name":5,"address":"1.2.3.4"}])", "Invalid request body"},
      {"string datetime", R"([{"name":"a","address":"1.2.3.4","print_datetime":"yes"}])",
       "Invalid request body"},
      // Every occurrence of a repeated key is read, not only the last.
      {"repeated key, first of the wrong type",
       R"([{"name":"a","address":"1.2.3.4","paper_width":"576","paper_width":576}])", "Invalid request body"},
      {"repeated key, middle of the wrong type",
       R"([{"name":"a","name":5,"name":"b","address":"1.2.3.4"}])", "Invalid request body"},
      {"repeated key, last of the wrong type",
       R"([{"name":"a","address":"1.2.3.4","print_datetime":true,"print_datetime":1}])", "Invalid request body"},
      {"empty name", R"([{"name":"","address":"1.2.3.4"}])", "Printer name cannot be empty"},
      {"missing name", R"([{"address":"1.2.3.4"}])", "Printer name cannot be empty"},
      {"null element", "[null]", "Printer name cannot be empty"},
      {"duplicate", R"([{"name":"a","address":"1.2.3.4"},{"name":"a","address":"1.2.3.5"}])",
       "Duplicate printer name: a"},
      // Both would be written as the same key "a\uFFFD", losing one printer.
      {"names differing only in invalid UTF-8",
       "[{\"name\":\"a\xFF\",\"address\":\"1.2.3.4\"},{\"name\":\"a\xFE\",\"address\":\"1.2.3.5\"}]",
       "Duplicate printer name: a\xEF\xBF\xBD"},
      {"address with port", R"([{"name":"a","address":"192.168.1.50:9100"}])",
       "Invalid IP address: 192.168.1.50:9100"},
      {"address with leading space", R"([{"name":"a","address":" 192.168.1.50"}])",
       "Invalid IP address:  192.168.1.50"},
      {"bracketed v6", R"([{"name":"a","address":"[fe80::10]"}])", "Invalid IP address: [fe80::10]"},
      {"zoned v6", R"([{"name":"a","address":"fe80::10%eth0"}])", "Invalid IP address: fe80::10%eth0"},
      {"host name", R"([{"name":"a","address":"printer.local"}])", "Invalid IP address: printer.local"},
      {"missing address", R"([{"name":"a"}])", "Invalid IP address: "},
      {"cut command with spaces", R"([{"name":"a","address":"1.2.3.4","cut_command":"1D 56 01"}])",
       "Invalid cut command hex for a"},
      {"cut command odd", R"([{"name":"a","address":"1.2.3.4","cut_command":"1D560"}])",
       "Invalid cut command hex for a"},
      {"drawer command not hex", R"([{"name":"a","address":"1.2.3.4","cash_drawer_command":"zz"}])",
       "Invalid cash drawer command hex for a"},
      {"first failing entry decides",
       R"([{"name":"a","address":"bad"},{"name":"","address":"1.2.3.4"}])", "Invalid IP address: bad"},
      {"empty name before bad address", R"([{"name":"","address":"bad"}])", "Printer name cannot be empty"},
      {"duplicate before bad cut",
       R"([{"name":"a","address":"1.2.3.4"},{"name":"a","address":"1.2.3.4","cut_command":"x"}])",
       "Duplicate printer name: a"},
      {"bad address before bad cut", R"([{"name":"a","address":"x","cut_command":"x"}])",
       "Invalid IP address: x"},
      {"bad cut before bad drawer",
       R"([{"name":"a","address":"1.2.3.4","cut_command":"x","cash_drawer_command":"y"}])",
       "Invalid cut command hex for a"},
      {"paper width above its bound", R"([{"name":"a","address":"1.2.3.4","paper_width":2401}])",
       "Invalid paper width for a"},
      {"margin above its bound", R"([{"name":"a","address":"1.2.3.4","margin_bottom":4801}])",
       "Invalid margin bottom for a"},
      {"bad drawer before bad width",
       R"([{"name":"a","address":"1.2.3.4","cash_drawer_command":"y","paper_width":3000}])",
       "Invalid cash drawer command hex for a"},
      {"bad width before bad margin",
       R"([{"name":"a","address":"1.2.3.4","paper_width":3000,"margin_bottom":5000}])", "Invalid paper width for a"},
      {"bad margin of a later entry",
       R"([{"name":"a","address":"1.2.3.4","paper_width":2400,"margin_bottom":4800},)"
       R"({"name":"b","address":"1.2.3.4","margin_bottom":9223372036854775807}])",
       "Invalid margin bottom for b"},
      {"own backup", R"([{"name":"a","address":"1.2.3.4","backup":"a"}])", "Printer a cannot be its own backup"},
      {"unknown backup", R"([{"name":"a","address":"1.2.3.4","backup":"b"},{"name":"c","address":"1.2.3.5"}])",
       "Unknown backup printer for a: b"},
      {"backup named by case only", R"([{"name":"a","address":"1.2.3.4","backup":"B"},{"name":"b","address":"1.2.3.5"}])",
       "Unknown backup printer for a: B"},
      {"label printer as backup",
       R"([{"name":"a","address":"1.2.3.4","backup":"xp-236b"},{"name":"xp-236b","address":"1.2.3.5"}])",
       "The label printer xp-236b cannot be a backup"},
      {"entry checks before backups",
       R"([{"name":"a","address":"1.2.3.4","backup":"a"},{"name":"b","address":"bad"}])", "Invalid IP address: bad"},
  };
  // Each rejected save must leave this file byte for byte as written here.
  writeFile("{\"old\":{\"address\":\"10.0.0.1:9100\"}}");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::ResponseWriter w = save(c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), std::string(c.want) + "\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(fileContent(), "{\"old\":{\"address\":\"10.0.0.1:9100\"}}");
  }
  // Only undecodable bodies are logged, with the client and the decoder's text.
  auto lines = logLines();
  // The 12 "Invalid request body" cases are the decode failures. Validation failures log nothing,
  // as the total of 12 lines below shows.
  EXPECT_EQ(countLines("WARN: invalid config payload from 127.0.0.1:50123: "), 12);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN: invalid config payload from 127.0.0.1:50123: invalid character 'h' "
                      "looking for beginning of value"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN: invalid config payload from 127.0.0.1:50123: unexpected EOF"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN: invalid config payload from 127.0.0.1:50123: "
                      "json: cannot unmarshal string into field paper_width of type int64"),
            lines.end());
  EXPECT_EQ(lines.size(), 12u);
}

TEST_F(ConfigAPITest, SaveOfRepeatedKeysKeepsTheLastOfEach) {
  // The last "name" ("b") wins. The last "paper_width" is null and takes the default. The unknown
  // key is dropped, and the saved address gains ":9100".
  http::ResponseWriter w = save(R"([{"name":"a","address":"1.2.3.4","name":"b",)"
                                R"("paper_width":384,"paper_width":null,"unknown":1,"unknown":"x"}])");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto back = printer::DecodeConfig(fileContent());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->at("b").Address, "1.2.3.4:9100");
  EXPECT_EQ(back->at("b").PaperWidth, 576);  // null: the default
  ASSERT_TRUE(waitReloads(1));
}

TEST_F(ConfigAPITest, SaveWritesSortedIndentedFileWithPort9100) {
  // Entries are written sorted by name in byte order, so "Bar" comes before "a". Non-positive
  // paper widths become 576, a negative margin is kept as given, and the chat ids keep their
  // spaces. Only the first JSON value of the body is read.
  const std::string body = R"([
    {"name":"kitchen","address":"fe80::10","paper_width":0,"margin_bottom":-5,
     "header":"<后厨> & bar","cut_command":"1d5601","cash_drawer_command":"","print_datetime":true,
     "telegram_chat_id":" 123, -100 ","unknown":42},
    {"name":"Bar","address":"192.168.1.50","paper_width":384,"margin_bottom":0,
     "header":"a\u2028b\u2029c"},
    {"name":"a","address":"10.0.0.9","paper_width":-3}
  ] trailing garbage is not read)";
  http::ResponseWriter w = save(body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"status":"ok"})");
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  const std::string want =
      "{\n"
      "    \"Bar\": {\n"
      "        \"address\": \"192.168.1.50:9100\",\n"
      "        \"paper_width\": 384,\n"
      "        \"margin_bottom\": 0,\n"
      "        \"header\": \"a\\u2028b\\u2029c\",\n"
      "        \"cut_command\": \"\",\n"
      "        \"cash_drawer_command\": \"\",\n"
      "        \"print_datetime\": false,\n"
      "        \"telegram_chat_id\": \"\"\n"
      "    },\n"
      "    \"a\": {\n"
      "        \"address\": \"10.0.0.9:9100\",\n"
      "        \"paper_width\": 576,\n"
      "        \"margin_bottom\": 0,\n"
      "        \"header\": \"\",\n"
      "        \"cut_command\": \"\",\n"
      "        \"cash_drawer_command\": \"\",\n"
      "        \"print_datetime\": false,\n"
      "        \"telegram_chat_id\": \"\"\n"
      "    },\n"
      "    \"kitchen\": {\n"
      "        \"address\": \"[fe80::10]:9100\",\n"
      "        \"paper_width\": 576,\n"
      "        \"margin_bottom\": -5,\n"
      "        \"header\": \"\\u003c\xE5\x90\x8E\xE5\x8E\xA8\\u003e \\u0026 bar\",\n"
      "        \"cut_command\": \"1d5601\",\n"
      "        \"cash_drawer_command\": \"\",\n"
      "        \"print_datetime\": true,\n"
      "        \"telegram_chat_id\": \" 123, -100 \"\n"
      "    }\n"
      "}";
  EXPECT_EQ(fileContent(), want);
  // The file reads back as the same configuration.
  auto back = printer::DecodeConfig(fileContent());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->at("kitchen").Header, "<\xE5\x90\x8E\xE5\x8E\xA8> & bar");
  EXPECT_EQ(back->at("Bar").Header, "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c");
  // The file is written 0644: owner read/write, group and others read only.
  EXPECT_EQ(fs::status(cfg()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  ASSERT_TRUE(waitReloads(1));
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  // The save's line comes first, then the reload's lines.
  EXPECT_EQ(lines[0], "INFO: config saved by 127.0.0.1:50123: printers=3");
  // kitchen has chat ids and the tests name no relay.
  EXPECT_EQ(lines[1], "WARN: telegram relay unavailable: printer=kitchen err=VARNEL_TELEGRAM_RELAY_URL is not set");
  EXPECT_EQ(lines[2], "INFO: printers reloaded: 3");
  auto reg = s_.Printers();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->size(), 3u);
  EXPECT_TRUE(reg->contains("kitchen"));
  EXPECT_EQ(s_.LookupPrinter("kitchen")->Address(), "[fe80::10]:9100");
}

TEST_F(ConfigAPITest, SaveOfEmptyListWritesBracesAndKeepsTheRegistry) {
  // Both bodies save an empty object with no trailing newline. The reload then finds no printers
  // and fails, so the registry set just before stays in place.
  for (const char* body : {"[]", "null"}) {
    SCOPED_TRACE(body);
    auto old = std::make_shared<printer::PrinterMap>();
    (*old)["old"] = std::make_shared<RecordingPrinter>();
    s_.ReplacePrinters(old);
    int before = reloads_;
    http::ResponseWriter w = save(body);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"status":"ok"})");
    EXPECT_EQ(fileContent(), "{}");
    ASSERT_TRUE(waitReloads(before + 1));
    EXPECT_EQ(s_.Printers(), old);
  }
  auto lines = logLines();
  // Two lines per body: the save and the failed reload.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO: config saved by 127.0.0.1:50123: printers=0");
  EXPECT_EQ(lines[1], "ERROR: reload printers: no printers configured or all failed to open");
}

TEST_F(ConfigAPITest, SaveThatCannotWriteTheFileAnswers500) {
  // The parent directory does not exist, so the write fails.
  s_.Config().SetPath((dir_ / "no-such-dir" / "config.json").string());
  http::ResponseWriter w = save(R"([{"name":"a","address":"1.2.3.4"}])");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Failed to write config file\n");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR: failed to write config file: ")) << lines[0];
  // The save must not create missing directories.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(ConfigAPITest, ListGivesDisplayDefaultsAndAddressesWithoutPort) {
  // The file's stored addresses carry ports, which the list strips. The v6 entry's paper width 0
  // is listed as 576 and its margin -5 as 120, while "bare" gets every default.
  writeFile(R"({
    "v6": {"address": "[fe80::10]:9100", "paper_width": 0, "margin_bottom": -5},
    "v4": {"address": "10.0.0.9:9101", "paper_width": 384, "margin_bottom": 0,
           "header": "<b>&", "cut_command": "1d5600", "cash_drawer_command": "1b70",
           "print_datetime": true, "telegram_chat_id": "1,2"},
    "bare": {"address": "10.0.0.9"}
  })");
  http::ResponseWriter w = list();
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  // The body is a JSON array followed by one newline.
  ASSERT_TRUE(w.body().ends_with("]\n"));
  // The order is free: compare entry by entry.
  auto v = json::DecodeFirst(w.body());
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_array());
  std::vector<std::string> got;
  for (const auto& e : v->get_array()) got.push_back(boost::json::serialize(e));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      R"({"name":"bare","address":"10.0.0.9","paper_width":576,"margin_bottom":0,"header":"","cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""})",
      R"({"name":"v4","address":"10.0.0.9","paper_width":384,"margin_bottom":0,"header":"<b>&","cut_command":"1d5600","cash_drawer_command":"1b70","print_datetime":true,"telegram_chat_id":"1,2"})",
      R"({"name":"v6","address":"fe80::10","paper_width":576,"margin_bottom":120,"header":"","cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""})",
  };
  EXPECT_EQ(got, want);
  // Markup characters never reach the wire unescaped.
  EXPECT_NE(w.body().find(R"("header":"\u003cb\u003e\u0026")"), std::string::npos);
  // Listing a valid file logs nothing.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ConfigAPITest, ListOfMissingEmptyOrInvalidFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* fileAfter;
    bool resetLogged;
  };
  // "{}" and "null" are left untouched. Every other unparsable or wrongly typed file is rewritten
  // as "{}" with a newline, unlike a save of an empty list, which writes no newline. A missing
  // file is neither created nor reported.
  const Case kCases[] = {
      {"missing file is not created", nullptr, "<missing>", false},
      {"empty object", "{}", "{}", false},
      {"null", "null", "null", false},
      {"empty file is reset", "", "{}\n", true},
      {"syntax error is reset", "{oops", "{}\n", true},
      {"type mismatch is reset", R"({"a":{"paper_width":"576"}})", "{}\n", true},
      {"array is reset", "[]", "{}\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files are removed so each case starts from its own file and its own log count.
    fs::remove(cfg());
    fs::remove(log());
    if (c.content) writeFile(c.content);
    http::ResponseWriter w = list();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "[]\n");
    EXPECT_EQ(fileContent(), c.fileAfter);
    EXPECT_EQ(countLines("WARN: config file reset to empty after parse failure: "), c.resetLogged ? 1 : 0);
  }
}

// A write lands between the list's read of an unparsable file and its
// reset: the reset must keep it, and the list must show what it holds.
TEST_F(ConfigAPITest, ListReadsAgainWhenTheFileWasWrittenAfterAFailedParse) {
  struct Case {
    const char* name;
    const char* written;  // by the write between read and reset
    const char* body;
    const char* fileAfter;
    int resets;
  };
  // A parsable write is read again and listed with no reset. A write that is still broken is reset
  // on that second read.
  const Case kCases[] = {
      {"a save is listed", R"({"p":{"address":"10.0.0.1:9100","paper_width":384}})",
       R"([{"name":"p","address":"10.0.0.1","paper_width":384,"margin_bottom":0,"header":"","cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""}])"
       "\n",
       R"({"p":{"address":"10.0.0.1:9100","paper_width":384}})", 0},
      {"an unparsable write is reset on the second read", "{also broken", "[]\n", "{}\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    writeFile("{oops");
    int hookRuns = 0;
    // The hook runs after the list has read the file and before it decides to reset.
    ConfigFileForTest::AfterRead afterRead(s_.Config());
    afterRead.Set([&] {
      ++hookRuns;
      EXPECT_TRUE(s_.Config().Write(c.written).ok());
    });
    http::ResponseWriter w = list();
    // One run: the hook fires once per Set, so the second read goes through without it.
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(fileContent(), c.fileAfter);
    EXPECT_EQ(countLines("WARN: config file reset to empty after parse failure: "), c.resets);
  }
}

// Writes keep landing between every read and its reset: the list gives up
// after ten reads rather than answer [] or loop.
TEST_F(ConfigAPITest, ListGivesUpWhenEveryReadIsOverwritten) {
  writeFile("{oops");
  int writes = 0;
  ConfigFileForTest::AfterRead afterRead(s_.Config());
  std::function<void()> overwrite = [&] {
    ++writes;
    EXPECT_TRUE(s_.Config().Write("{still broken").ok());
    // Re-arms itself, so every read of the list is followed by another overwrite.
    afterRead.Set(overwrite);
  };
  afterRead.Set(overwrite);
  http::ResponseWriter w = list();
  afterRead.Set(nullptr);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Failed to parse config file\n");
  // Ten reads, each followed by one overwrite. The last overwrite stays in the file because no
  // reset was ever made.
  EXPECT_EQ(writes, 10);
  EXPECT_EQ(fileContent(), "{still broken");
  EXPECT_EQ(countLines("WARN: config file reset to empty after parse failure: "), 0);
}

TEST_F(ConfigAPITest, ListOfInvalidFileThatCannotBeResetAnswers500) {
  // Readable but never writable, even for root.
  s_.Config().SetPath("/proc/version");
  // The content is not a configuration, so the list tries to reset the file, the write fails, and
  // the answer is 500.
  http::ResponseWriter w = list();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Failed to parse config file\n");
  EXPECT_EQ(countLines("ERROR: failed to reset invalid config file: "), 1);
}

TEST_F(ConfigAPITest, SavedListReadsBackThroughTheList) {
  // Names are case-sensitive, so "A" and "a" are two printers. Addresses come back without port or
  // brackets.
  ASSERT_EQ(save(R"([{"name":"A","address":"10.0.0.1","margin_bottom":7},{"name":"a","address":"::1"}])").status(),
            200);
  http::ResponseWriter w = list();
  auto v = json::DecodeFirst(w.body());
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> names;
  for (const auto& e : v->as_array()) {
    names.push_back(std::string(e.at("name").as_string()) + "@" + std::string(e.at("address").as_string()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A@10.0.0.1", "a@::1"}));
}

// A printer whose status answers cannot be trusted: the key is written and
// listed only when off, and the reloaded printer is never asked.
TEST_F(ConfigAPITest, StatusQueriesOffIsSavedListedAndLoaded) {
  ASSERT_EQ(save(R"([{"name":"clone","address":"10.0.0.1","status_queries":false},)"
                 R"({"name":"kitchen","address":"10.0.0.2","status_queries":true},)"
                 R"({"name":"bar","address":"10.0.0.3"}])")
                .status(),
            200);
  const std::string file = fileContent();
  // The key is written last in its entry, after telegram_chat_id.
  EXPECT_NE(file.find("        \"telegram_chat_id\": \"\",\n        \"status_queries\": false\n    },\n"
                      "    \"kitchen\": {"),
            std::string::npos)
      << file;
  // Equal first and last positions mean the key appears once, only for "clone".
  EXPECT_EQ(file.find("status_queries"), file.rfind("status_queries")) << file;

  auto v = json::DecodeFirst(list().body());
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> listed;
  for (const auto& e : v->as_array()) {
    const boost::json::value* q = e.as_object().if_contains("status_queries");
    listed.push_back(std::string(e.at("name").as_string()) + "=" + (q ? boost::json::serialize(*q) : "absent"));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"bar=absent", "clone=false", "kitchen=absent"}));

  ASSERT_TRUE(waitReloads(1));
  for (const auto& [name, asked] : {std::pair{"clone", false}, {"kitchen", true}, {"bar", true}}) {
    SCOPED_TRACE(name);
    auto p = std::dynamic_pointer_cast<printer::TCPPrinter>(s_.LookupPrinter(name));
    ASSERT_NE(p, nullptr);
    // Only "clone" is loaded with status queries off. Leaving the key out means on.
    EXPECT_EQ(p->fields().statusQueries, asked);
  }
  // Only a JSON boolean is accepted for the key.
  EXPECT_EQ(save(R"([{"name":"a","address":"10.0.0.1","status_queries":"off"}])").status(), 400);
}

// A backup may name any other receipt printer of the save, an earlier or a
// later one, and two printers may back each other up (one step only). The
// key is written and listed only when set, so the file of an earlier
// version saved back from its own listing keeps its bytes.
TEST_F(ConfigAPITest, BackupIsSavedListedAndLoaded) {
  const std::vector<printer::PrinterConfig> olderList = {
      {.Name = "bar", .Address = "10.0.0.3", .PaperWidth = 576, .Header = "吧台"},
      {.Name = "kitchen", .Address = "10.0.0.2", .PaperWidth = 384, .MarginBottom = 60, .StatusQueries = false}};
  // A file written from entries without a backup contains no backup key at all.
  const std::string older = printer::encodeConfigFile(olderList);
  ASSERT_EQ(older.find("backup"), std::string::npos);
  writeFile(older);
  // Saving the listing back must reproduce the file's bytes.
  ASSERT_EQ(save(std::string(list().body())).status(), 200);
  EXPECT_EQ(fileContent(), older);
  ASSERT_TRUE(waitReloads(1));

  // kitchen and bar name each other, and front's empty backup counts as unset.
  ASSERT_EQ(save(R"([{"name":"kitchen","address":"10.0.0.2","backup":"bar"},)"
                 R"({"name":"bar","address":"10.0.0.3","backup":"kitchen"},)"
                 R"({"name":"front","address":"10.0.0.4","backup":""}])")
                .status(),
            200);
  const std::string file = fileContent();
  EXPECT_NE(file.find("        \"telegram_chat_id\": \"\",\n        \"backup\": \"kitchen\"\n    },\n"
                      "    \"front\": {"),
            std::string::npos)
      << file;
  // An empty backup is never written.
  EXPECT_EQ(file.find("backup\": \"\""), std::string::npos) << file;

  auto v = json::DecodeFirst(list().body());
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> listed;
  for (const auto& e : v->as_array()) {
    const boost::json::value* b = e.as_object().if_contains("backup");
    listed.push_back(std::string(e.at("name").as_string()) + "=" + (b ? boost::json::serialize(*b) : "absent"));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{R"(bar="kitchen")", "front=absent", R"(kitchen="bar")"}));

  // Two reloads: one from each save above.
  ASSERT_TRUE(waitReloads(2));
  for (const auto& [name, backup] : {std::pair{"kitchen", "bar"}, {"bar", "kitchen"}, {"front", ""}}) {
    SCOPED_TRACE(name);
    std::shared_ptr<printer::EPrinter> p = s_.LookupPrinter(name);
    ASSERT_NE(p, nullptr);
    // An unset backup reads back as an empty name.
    EXPECT_EQ(p->Backup(), backup);
  }
}

TEST_F(ConfigAPITest, MethodsAndLocalAccess) {
  struct Case {
    const char* name;
    http::Task (*handler)(Service&, http::ResponseWriter&, http::Request&);
    const char* method;
    const char* remote;
    int want;
    const char* body;
  };
  // Only exact GET and POST are allowed on the config API, and only POST on the test print. The
  // local-access check comes before the method check, so a remote PUT gets 403, not 405. Every
  // response is plain text.
  const Case kCases[] = {
      {"PUT", configAPIHandler, "PUT", "127.0.0.1:1", 405, "Method not allowed\n"},
      {"HEAD", configAPIHandler, "HEAD", "127.0.0.1:1", 405, "Method not allowed\n"},
      {"lower-case get", configAPIHandler, "get", "127.0.0.1:1", 405, "Method not allowed\n"},
      {"GET on test print", testPrintAPIHandler, "GET", "127.0.0.1:1", 405, "Method not allowed\n"},
      {"remote GET", configAPIHandler, "GET", "192.168.1.20:50123", 403, "Forbidden\n"},
      {"remote PUT is 403 not 405", configAPIHandler, "PUT", "10.0.0.5:1", 403, "Forbidden\n"},
      {"remote test print", testPrintAPIHandler, "POST", "[fe80::1]:1234", 403, "Forbidden\n"},
      {"remote GET on test print", testPrintAPIHandler, "GET", "[fe80::1]:1234", 403, "Forbidden\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    http::ResponseWriter w = call(c.handler, c.method, R"([{"name":"x","address":"1.2.3.4"}])", c.remote);
    EXPECT_EQ(w.status(), c.want);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    auto lines = logLines();
    // Only refusals are logged, one line naming the client.
    if (c.want == 403) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("WARN: deny config api access from ") + c.remote);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Every case was refused, so no config file was ever written, even with a valid body.
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(ConfigAPITest, ForeignHostOrOriginIsRefusedLikeARemoteClient) {
  // Both the loopback client and the valid body are refused once the Host or the Origin is
  // foreign.
  for (auto [host, origin] : {std::pair{"evil.example:8069", ""}, std::pair{"127.0.0.1:8069", "http://evil.example"}}) {
    SCOPED_TRACE(host + std::string(" ") + origin);
    fs::remove(log());
    http::Request r;
    r.method = "POST";
    r.SetBody(R"([{"name":"evil","address":"1.2.3.4","telegram_chat_id":"666"}])");
    r.remoteAddr = "127.0.0.1:40000";
    r.header.Set("Host", host);
    // An empty origin means no Origin header is sent.
    if (*origin) r.header.Set("Origin", origin);
    http::ResponseWriter w;
    configAPIHandler(s_, w, r);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "Forbidden\n");
    EXPECT_EQ(logLines(), std::vector<std::string>{"WARN: deny config api access from 127.0.0.1:40000"});
    EXPECT_FALSE(fs::exists(cfg()));
  }
}

TEST_F(ConfigAPITest, ConfigPageForLocalAndRemoteClients) {
  // The page is served for any method to a local client.
  http::ResponseWriter local = call(configPageHandler, "DELETE");
  EXPECT_EQ(local.status(), 200);
  EXPECT_EQ(local.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(local.body(), kConfigPage);
  EXPECT_TRUE(logLines().empty());

  // A remote client gets the deny page as HTML with 403, and one log line.
  http::ResponseWriter remote = call(configPageHandler, "GET", "", "192.168.1.20:50123");
  EXPECT_EQ(remote.status(), 403);
  EXPECT_EQ(remote.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(remote.body(), kDenyPage);
  EXPECT_EQ(logLines(), std::vector<std::string>{"WARN: deny config access from 192.168.1.20:50123"});
}

TEST_F(ConfigAPITest, ReloadSwapsRegistryOrKeepsItAndResetsInvalidContent) {
  auto old = std::make_shared<printer::PrinterMap>();
  (*old)["old"] = std::make_shared<RecordingPrinter>();
  s_.ReplacePrinters(old);

  // Trailing text after the first JSON value is ignored by the reload.
  writeFile("{\"p\":{\"address\":\"10.0.0.1:9100\"}} trailing");
  reload();
  ASSERT_TRUE(s_.Printers());
  EXPECT_EQ(s_.Printers()->size(), 1u);
  EXPECT_TRUE(s_.LookupPrinter("p"));
  EXPECT_EQ(logLines().back(), "INFO: printers reloaded: 1");

  auto current = s_.Printers();
  // A broken file keeps the current registry, and the file is reset to "{}\n".
  writeFile("{\"p\":");
  reload();
  EXPECT_EQ(s_.Printers(), current);
  EXPECT_EQ(fileContent(), "{}\n");
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  // Three lines in order: the reset warning, where the bad bytes were kept, and the reload error.
  EXPECT_EQ(lines[lines.size() - 3], "WARN: config file reset to empty after parse failure: unexpected EOF");
  // The unparsable bytes are kept beside the file before it is reset.
  const std::string kept = "WARN: unparsable config file kept as " + cfg() + ".bad-";
  ASSERT_TRUE(lines[lines.size() - 2].starts_with(kept)) << lines[lines.size() - 2];
  // kept minus the config path minus ".bad-" (5 characters) is the fixed message prefix, so the
  // substring starts at the kept copy's path.
  const std::string copy = lines[lines.size() - 2].substr(kept.size() - cfg().size() - 5);
  EXPECT_EQ(file::ReadFile(copy).value_or("<missing>"), "{\"p\":");
  EXPECT_EQ(lines.back(), "ERROR: reload printers: unexpected EOF");

  // A missing file also keeps the registry, and the reload does not recreate the file.
  fs::remove(cfg());
  reload();
  EXPECT_EQ(s_.Printers(), current);
  EXPECT_FALSE(fs::exists(cfg()));
  EXPECT_TRUE(logLines().back().starts_with("ERROR: reload printers: open ")) << logLines().back();
}

TEST_F(ConfigAPITest, TestPrint) {
  auto good = std::make_shared<RecordingPrinter>();
  // This printer returns this error on every print.
  auto bad = std::make_shared<RecordingPrinter>(Error::New(ErrorKind::kNetwork, "dial tcp 127.0.0.1:9: refused"));
  auto reg = std::make_shared<printer::PrinterMap>();
  (*reg)["good"] = good;
  (*reg)["bad"] = bad;
  s_.ReplacePrinters(reg);

  struct Case {
    const char* name;
    const char* printer;
    int want;
    const char* body;
    const char* logLine;  // nullptr: none
  };
  // Lookup is case-sensitive, so "Good" is not found. An empty name is rejected before any lookup
  // and logs nothing.
  const Case kCases[] = {
      {"prints", "good", 200, R"({"status":"ok"})", "INFO: test page printed: good"},
      {"print fails", "bad", 500, "Failed to print test page\n",
       "ERROR: test page failed: printer=bad err=dial tcp 127.0.0.1:9: refused"},
      {"unknown printer", "Good", 404, "Printer not found\n", "WARN: test page printer not found: Good"},
      {"empty name", "", 400, "Printer name is required\n", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    http::Request r;
    r.method = "POST";
    r.remoteAddr = "127.0.0.1:1";
    r.header.Set("Host", "localhost:8069");
    // The printer name comes from the route's path value, not from the body.
    r.pathValues["name"] = c.printer;
    http::ResponseWriter w;
    testPrintAPIHandler(s_, w, r);
    EXPECT_EQ(w.status(), c.want);
    EXPECT_EQ(w.body(), c.body);
    // Only success answers JSON. Every error is plain text.
    EXPECT_EQ(w.header().Get("Content-Type"), c.want == 200 ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ(logLines(), c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
  }
  // Each known printer printed exactly once. The unknown and empty names reached no printer.
  EXPECT_EQ(good->prints, 1);
  EXPECT_TRUE(good->gotImage);
  EXPECT_EQ(bad->prints, 1);
}

// Saves, lists and reloads run together on a file that keeps being made
// unparsable just before each save. A list or reload that read the
// unparsable content must never reset the file once a save has written it
// since: right after every save, and at the end, the file holds that save.
TEST_F(ConfigAPITest, ConcurrentSavesListsAndReloadsKeepTheLastSave) {
  constexpr auto kRunFor = 3s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Two threads list continuously, and every list must answer 200 however the file changes under
  // it.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        http::Request r;
        r.method = "GET";
        r.remoteAddr = "127.0.0.1:2";
        r.header.Set("Host", "127.0.0.1:8069");
        http::ResponseWriter w;
        configAPIHandler(s_, w, r);
        EXPECT_EQ(w.status(), 200);
      }
    });
  }
  threads.emplace_back([&] {
    // Each reload logs a line; unpaced, a fast machine would log past the
    // run log's size bound, which empties the file the waits below read.
    while (!stop) {
      reload();
      std::this_thread::sleep_for(500us);
    }
  });

  // The exact bytes a save of the single printer "p<n>" writes. n % 250 + 1 keeps the last address
  // octet within 1..250.
  auto fileFor = [](int n) {
    return fmt::format(
        "{{\n    \"p{0}\": {{\n        \"address\": \"10.0.0.{1}:9100\",\n"
        "        \"paper_width\": 576,\n        \"margin_bottom\": {0},\n"
        "        \"header\": \"\",\n        \"cut_command\": \"\",\n"
        "        \"cash_drawer_command\": \"\",\n"
        "        \"print_datetime\": false,\n        \"telegram_chat_id\": \"\"\n"
        "    }}\n}}",
        n, n % 250 + 1);
  };
  // A long text cut short: parsing it takes a while, which leaves a save
  // time to land between a list's or reload's read and its reset.
  std::string unparsable = "{";
  // Two thousand entries ending in a comma with no closing brace, so the text never parses.
  for (int i = 0; i < 2000; ++i) unparsable += fmt::format(R"("q{}":{{"address":"10.0.0.1:9100"}},)", i);
  int saves = 0, lost = 0;
  auto until = std::chrono::steady_clock::now() + kRunFor;
  constexpr int kMinSaves = 20;  // however slow the machine (sanitizers)
  // Runs for at least kRunFor and at least kMinSaves saves, whichever takes longer.
  while (std::chrono::steady_clock::now() < until || saves < kMinSaves) {
    // Another writer leaves the file unparsable; lists and reloads may read
    // it (and reset it) at any moment from here on.
    ASSERT_TRUE(s_.Config().Write(unparsable).ok());
    // Saves are numbered from 1 before the save, so save n writes printer "p<n>".
    ++saves;
    ASSERT_EQ(save(fmt::format(R"([{{"name":"p{}","address":"10.0.0.{}","margin_bottom":{}}}])", saves,
                               saves % 250 + 1, saves))
                  .status(),
              200);
    // A reset based on a read from before the save would land about now.
    for (int check = 0; check < 3; ++check) {
      // Any content other than this save's bytes means an older read reset or overwrote the save.
      if (fileContent() != fileFor(saves)) ++lost;
      std::this_thread::yield();
    }
    // Each save's unparsable text is kept aside once, under a name of its
    // second; unpaced, a fast machine makes more than the 99 names a second
    // has, and a list then fails as the keeping does.
    std::this_thread::sleep_for(15ms);
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(lost, 0) << "saves wiped by a stale reset, out of " << saves;
  EXPECT_EQ(fileContent(), fileFor(saves));
  // Waits until every reload started above has logged its outcome before the final reload.
  ASSERT_TRUE(waitReloads(reloads_));
  // Every reload has ended; one more gives the registry of the last save.
  reload();
  ASSERT_TRUE(s_.Printers());
  EXPECT_TRUE(s_.LookupPrinter(fmt::format("p{}", saves)));
  // The last save left a single printer.
  EXPECT_EQ(s_.Printers()->size(), 1u);
}

}  // namespace
}  // namespace varnel
