/*
 * Tests loading printers from a configuration file, building TCPPrinter objects from settings, and
 * the ESC/POS helpers they use. ConfigFileTest writes a file into a temporary directory and calls
 * LoadPrinters with standard output captured. Each test then compares both the returned Result and
 * the console line that was printed. The NewPrinter cases show which values fall back to defaults
 * and which are kept and flagged, and AdoptedBy shows a service taking a printer over with its
 * runner, name and timings. The Escpos and Utils tests pin the exact bytes of the header, the
 * banner, the date line and GB18030 conversion, including conversion from several threads at once.
 */
#include "printer/eprinter.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer/escpos.h"
#include "raster/raster_image.h"
#include "printer/tcp_printer.h"
#include "printer/utils.h"
#include "support/temp_dir.h"

namespace varnel::printer {
namespace {

using Bytes = std::vector<uint8_t>;

// A configuration file in a fresh temporary directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Truncates first, so each case in a loop starts from only its own content.
  void write(std::string_view content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  // Reads the whole file as raw bytes, which lets a test prove that loading left the file
  // unchanged.
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // LoadPrinters with standard output captured.
  Result<PrinterMap> load(std::string& console) {
    ::testing::internal::CaptureStdout();
    // LoadPrinters reports problems on standard output as well as in its Result, so that text is
    // captured for comparison.
    Result<PrinterMap> r = LoadPrinters(path_);
    console = ::testing::internal::GetCapturedStdout();
    return r;
  }

  testsupport::TempDir dir_{"varnel-printer-"};
  std::string path_ = dir_.File("config.json");
};

// A missing file fails with kNotFound and the text "open <path>: no such file or directory". The
// same text is printed after "Error opening config file: ", and loading does not create the file.
TEST_F(ConfigFileTest, MissingFileIsAnOpenErrorAndIsNotCreated) {
  std::string console;
  Result<PrinterMap> r = load(console);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path_ + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(console, "Error opening config file: open " + path_ + ": no such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

struct BadContentCase {
  const char* name;
  const char* content;
  ErrorKind kind;
  const char* message;
};

// Empty and line-feed-only content give plain EOF, a value cut off gives unexpected EOF, bad
// tokens give kJSONSyntax and wrong types give kJSONType. The number 9223372036854775808 is 2^63,
// one past the int64 maximum, so it fails as a type error.
const BadContentCase kBadContent[] = {
    {"empty file", "", ErrorKind::kEOF, "EOF"},
    {"only a line feed", "\n", ErrorKind::kEOF, "EOF"},
    {"truncated", R"({"a": {"address": "127.0.0.1:9100")", ErrorKind::kUnexpectedEOF, "unexpected EOF"},
    {"not JSON", "printers", ErrorKind::kJSONSyntax, "invalid character 'p' looking for beginning of value"},
    {"text for paper_width", R"({"a": {"paper_width": "576"}})", ErrorKind::kJSONType,
     "json: cannot unmarshal string into field paper_width of type int64"},
    {"fraction for margin_bottom", R"({"a": {"margin_bottom": 1.5}})", ErrorKind::kJSONType,
     "json: cannot unmarshal number into field margin_bottom of type int64"},
    {"integer beyond 64 bits", R"({"a": {"paper_width": 9223372036854775808}})", ErrorKind::kJSONType,
     "json: cannot unmarshal number into field paper_width of type int64"},
    {"number for address", R"({"a": {"address": 9100}})", ErrorKind::kJSONType,
     "json: cannot unmarshal number into field address of type string"},
    {"text for print_datetime", R"({"a": {"print_datetime": "true"}})", ErrorKind::kJSONType,
     "json: cannot unmarshal string into field print_datetime of type bool"},
    {"array as the whole file", R"([{"address": "x"}])", ErrorKind::kJSONType,
     "json: cannot unmarshal array into value of type map[string]ConfigPrinter"},
    {"text as a printer", R"({"a": "127.0.0.1:9100"})", ErrorKind::kJSONType,
     "json: cannot unmarshal string into value of type ConfigPrinter"},
    {"one bad printer among good ones", R"({"a": {"address": "x:1"}, "b": {"header": 5}})", ErrorKind::kJSONType,
     "json: cannot unmarshal number into field header of type string"},
};

// One bad printer among good ones fails the whole load. Each message is echoed to the console
// after "Error decoding config file: ".
TEST_F(ConfigFileTest, UnusableContentIsADecodingErrorWithItsKind) {
  for (const BadContentCase& c : kBadContent) {
    SCOPED_TRACE(c.name);
    write(c.content);
    std::string console;
    Result<PrinterMap> r = load(console);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(console, std::string("Error decoding config file: ") + c.message + "\n");
    // Loading never touches the file; the recovery is the caller's.
    EXPECT_EQ(read(), c.content);
  }
}

TEST_F(ConfigFileTest, NoMembersMeansNoPrintersConfigured) {
  // An empty object, a null document, an empty object followed by other text and one ending in a
  // line feed all decode, but none yields a printer. The error is therefore the "no printers
  // configured" one, not a decoding kind.
  for (const char* content : {"{}", "null", " {} trailing", "{}\n"}) {
    SCOPED_TRACE(content);
    write(content);
    std::string console;
    Result<PrinterMap> r = load(console);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no printers configured or all failed to open");
    EXPECT_FALSE(r.error().Is(ErrorKind::kEOF));
    EXPECT_FALSE(r.error().Is(ErrorKind::kJSONSyntax));
    EXPECT_FALSE(r.error().Is(ErrorKind::kJSONType));
    EXPECT_EQ(console, "No printers configured\n");
  }
}

TEST_F(ConfigFileTest, LoadsEveryMemberSilently) {
  // Only the first JSON value is read, so the second object and the non-JSON text after it are
  // ignored. The null "empty" entry still becomes a printer, and the unknown key inside kitchen is
  // skipped.
  write(R"({
    "kitchen": {"address": "192.0.2.10:9100", "paper_width": 384, "margin_bottom": 60,
                "header": "Kitchen", "cut_command": "1d5600", "cash_drawer_command": "",
                "print_datetime": true, "telegram_chat_id": " 1, 2 ", "unknown": [1, {"x": null}]},
    "bar": {"address": "[::1]:9100"},
    "empty": null,
    "clone": {"address": "192.0.2.11:9100", "status_queries": false},
    "xp-236b": {"address": "192.0.2.12:9100", "status_queries": true}
  } {"ignored": "second value"} not even json)");
  std::string console;
  Result<PrinterMap> r = load(console);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A successful load prints nothing at all.
  EXPECT_EQ(console, "");
  ASSERT_EQ(r->size(), 5u);
  // Status queries are on unless the entry turns them off; the label
  // printer is never asked, whatever its entry says.
  for (const auto& [name, asked] : {std::pair{"kitchen", true}, {"bar", true}, {"empty", true}, {"clone", false},
                                    {"xp-236b", false}}) {
    SCOPED_TRACE(name);
    // xp-236b asks for status queries, yet it is expected to have them off. This is the
    // label-printer case the comment above describes.
    auto p = std::dynamic_pointer_cast<TCPPrinter>(r->at(name));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->fields().statusQueries, asked);
  }

  auto kitchen = std::dynamic_pointer_cast<TCPPrinter>(r->at("kitchen"));
  ASSERT_NE(kitchen, nullptr);
  // fields() holds the converted settings. The header text becomes bytes through
  // GetStandardHeaderCmds, the hex "1d5600" becomes three bytes, and an empty drawer string gives
  // no bytes.
  const TCPPrinter::Fields& f = kitchen->fields();
  EXPECT_EQ(kitchen->Address(), "192.0.2.10:9100");
  EXPECT_EQ(f.paperWidth, 384);
  EXPECT_EQ(f.marginBottom, 60);
  EXPECT_EQ(f.headerCommand, GetStandardHeaderCmds("Kitchen"));
  EXPECT_EQ(f.cutCommand, (Bytes{0x1D, 0x56, 0x00}));
  EXPECT_TRUE(f.cashDrawerCommand.empty());
  EXPECT_TRUE(f.printDateTime);
  EXPECT_EQ(f.TelegramChatID, " 1, 2 ");  // trimmed only when used
  // TelegramChats trims the outer blanks of " 1, 2 " to give "1, 2", but keeps the inner ones.
  EXPECT_EQ(kitchen->TelegramChats(), "1, 2");

  EXPECT_EQ(r->at("bar")->Address(), "[::1]:9100");
  auto empty = std::dynamic_pointer_cast<TCPPrinter>(r->at("empty"));
  ASSERT_NE(empty, nullptr);
  // The null entry has no address and reports the default width 576 and margin 120 in String().
  EXPECT_EQ(empty->String(), "TCPPrinter{HostPort: , paperWidth: 576, marginBottom: 120}");
}

struct NewPrinterCase {
  const char* name;
  ConfigPrinter cfg;
  int64_t paperWidth;
  int64_t marginBottom;
  Bytes cut;
  Bytes drawer;
};

// A width or margin of zero or below falls back to 576 or 120, while a margin of 1 is kept. Hex
// commands are accepted in either letter case, but only as unbroken digit pairs. Blanks, an odd
// digit count or any non-hex pair reject the whole string, so the cut falls back to 1D 56 01 and
// the drawer to nothing. For example, "1b70zz" does not even keep 1B 70.
const NewPrinterCase kNewPrinterCases[] = {
    {"zero width, negative margin", {.PaperWidth = 0, .MarginBottom = -5}, 576, 120, {0x1D, 0x56, 0x01}, {}},
    {"margin of one", {.PaperWidth = -1, .MarginBottom = 1}, 576, 1, {0x1D, 0x56, 0x01}, {}},
    {"own width and cut", {.PaperWidth = 384, .CutCommand = "1d5600"}, 384, 120, {0x1D, 0x56, 0x00}, {}},
    {"upper-case cut", {.CutCommand = "1D5641"}, 576, 120, {0x1D, 0x56, 0x41}, {}},
    {"blanks between pairs", {.CutCommand = "1d 56 00"}, 576, 120, {0x1D, 0x56, 0x01}, {}},
    {"odd digit count", {.CutCommand = "1d560"}, 576, 120, {0x1D, 0x56, 0x01}, {}},
    {"drawer bytes", {.CashDrawerCommand = "1b700019fa"}, 576, 120, {0x1D, 0x56, 0x01},
     {0x1B, 0x70, 0x00, 0x19, 0xFA}},
    {"drawer not hexadecimal", {.CashDrawerCommand = "zz"}, 576, 120, {0x1D, 0x56, 0x01}, {}},
    {"drawer valid then invalid", {.CashDrawerCommand = "1b70zz"}, 576, 120, {0x1D, 0x56, 0x01}, {}},
};

TEST(NewPrinter, MapsZeroAndInvalidValuesToDefaults) {
  for (const NewPrinterCase& c : kNewPrinterCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TCPPrinter> p = c.cfg.NewPrinter();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->fields().paperWidth, c.paperWidth);
    EXPECT_EQ(p->fields().marginBottom, c.marginBottom);
    EXPECT_EQ(p->fields().cutCommand, c.cut);
    EXPECT_EQ(p->fields().cashDrawerCommand, c.drawer);
    // No case sets Header, so the header bytes stay empty.
    EXPECT_TRUE(p->fields().headerCommand.empty());
  }
}

TEST(NewPrinter, KeepsSizesAboveTheBoundsAndRecordsThem) {
  // Without the check a job would give up on its page at once, not hang.
  const Timings noWaits{.redialPause = {}, .redialWindow = {}, .retryPause = {}};
  // Out-of-range sizes are neither clamped nor replaced: String() still shows 2000000000, and
  // invalidSetting holds the same message CheckBounds gives.
  std::shared_ptr<TCPPrinter> p = ConfigPrinter{.PaperWidth = 2000000000, .MarginBottom = 1}.NewPrinter(noWaits);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->String(), "TCPPrinter{HostPort: , paperWidth: 2000000000, marginBottom: 1}");
  EXPECT_EQ(p->fields().invalidSetting.message(), "paper_width 2000000000 is out of range: at most 2400 dots");
  // A raster print fails before anything is sent, here before using the
  // connection.
  EXPECT_EQ(p->PrintRasterImageWithConn(nullptr, raster::NewRasterImage(8, 1)).message(),
            "paper_width 2000000000 is out of range: at most 2400 dots");
  // Exactly at the bounds, 2400 and 4800, no invalid setting is recorded.
  const ConfigPrinter atBounds{.PaperWidth = 2400, .MarginBottom = 4800};
  EXPECT_TRUE(atBounds.NewPrinter()->fields().invalidSetting.ok());
}

// The service takes every printer of a registry over once: a printer already
// running its work on the service's runner is left as it is, so a reload
// keeps the registry's printers.
TEST(EPrinter, AdoptedByHandsTheWorkOverOnce) {
  // Two separate ThreadGroups let a second adoption move the printer from one runner to the other.
  ThreadGroup runner, other;
  std::shared_ptr<TCPPrinter> bare = ConfigPrinter{.Address = "127.0.0.1:9", .TelegramChatID = "7"}.NewPrinter();
  const Timings shorter{.connectTimeout = std::chrono::milliseconds(5)};
  // The result is still a TCPPrinter, now carrying the given runner, name and timings. Its
  // String() and chat ids match those of the bare printer.
  std::shared_ptr<EPrinter> adopted = bare->AdoptedBy({.tasks = &runner, .name = "kitchen"}, shorter);
  ASSERT_NE(adopted, nullptr);
  const auto& tcp = static_cast<const TCPPrinter&>(*adopted);
  EXPECT_EQ(tcp.hooks().tasks, &runner);
  EXPECT_EQ(tcp.hooks().name, "kitchen");
  EXPECT_EQ(tcp.timings().connectTimeout, std::chrono::milliseconds(5));
  EXPECT_EQ(tcp.String(), bare->String());
  EXPECT_EQ(adopted->TelegramChats(), "7");
  // Asking the same runner to adopt it again returns nullptr, so a printer already on that runner
  // stays as it is.
  EXPECT_EQ(adopted->AdoptedBy({.tasks = &runner, .name = "kitchen"}, shorter), nullptr);
  // Without timings of its own the printer keeps those it has.
  std::shared_ptr<EPrinter> moved = adopted->AdoptedBy({.tasks = &other, .name = "kitchen"}, std::nullopt);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(static_cast<const TCPPrinter&>(*moved).timings().connectTimeout, std::chrono::milliseconds(5));
}

TEST(Escpos, StandardHeaderEncodesTheTitleInGB18030) {
  // "你好": two common characters, two bytes each in GB18030.
  Bytes header = GetStandardHeaderCmds("\xE4\xBD\xA0\xE5\xA5\xBD");
  // The 21 bytes are a fixed 9-byte lead-in, the 4 GB18030 bytes of the title and a fixed 8-byte
  // tail.
  Bytes want = {0x1B, 0x40, 0x0A, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 0xC4, 0xE3, 0xBA, 0xC3,
                0x0A, 0x1D, 0x21, 0x00, 0x0A, 0x1B, 0x61, 0x00};
  EXPECT_EQ(header.size(), 21u);
  EXPECT_EQ(header, want);

  ConfigPrinter cfg{.Header = "\xE4\xBD\xA0\xE5\xA5\xBD"};
  // NewPrinter builds headerCommand from Header through the same function.
  EXPECT_EQ(cfg.NewPrinter()->fields().headerCommand, want);
}

TEST(Escpos, MovedBannerNamesThePrinterInTheHeadersFont) {
  // "→ 厨房": the arrow is A1 FA in GB18030, each character two bytes.
  Bytes want = {0x1B, 0x40, 0x0A, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 0xA1, 0xFA, ' ', 0xB3, 0xF8, 0xB7, 0xBF,
                0x0A, 0x1D, 0x21, 0x00, 0x0A, 0x1B, 0x61, 0x00};
  // The banner wraps its 7 title bytes (arrow, space and two characters) in the same 9-byte
  // lead-in and 8-byte tail as the header, making 24 bytes in all.
  EXPECT_EQ(GetMovedBannerCmds("\xE5\x8E\xA8\xE6\x88\xBF"), want);
}

TEST(Escpos, StandardHeaderKeepsUTF8WhenTheTitleCannotBeConverted) {
  // The literal is split after \xFF because a hex escape would otherwise go on to take B as
  // another digit.
  std::string bad = "A\xFF" "B";
  // When conversion fails, the title's original bytes, 0xFF included, sit between the same lead-in
  // and tail.
  Bytes header = GetStandardHeaderCmds(bad);
  Bytes want = {0x1B, 0x40, 0x0A, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 'A', 0xFF, 'B',
                0x0A, 0x1D, 0x21, 0x00, 0x0A, 0x1B, 0x61, 0x00};
  EXPECT_EQ(header, want);
}

TEST(Utils, UTF8ToGB18030) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII unchanged", "Table 7", "Table 7"},
      {"two-byte characters", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xC4\xE3\xBA\xC3"},
      {"four-byte character (U+20AC is two, U+1F600 is four)", "\xF0\x9F\x98\x80", "\x94\x39\xFC\x36"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = UTF8ToGB18030(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A lone 0xFF and a character cut off after two of its three bytes must both fail.
  for (std::string bad : {std::string("\xFF"), std::string("ok\xE4\xBD")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UTF8ToGB18030(bad).has_value());
  }
  // The converter is shared: a conversion cut off mid-character leaves no
  // state behind for the next one, on any thread.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each run 200 rounds of a failing conversion followed by a good one. wrong counts
  // any failing input that succeeded and any good conversion with the wrong result, so state left
  // over from the cut-off input would show up.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (UTF8ToGB18030("ok\xE4\xBD").has_value()) ++wrong;
        Result<std::string> got = UTF8ToGB18030("\xE4\xBD\xA0 7");
        if (!got || *got != "\xC4\xE3 7") ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Escpos, DateTimeCommandIsTwentyFourBytesOfLocalTime) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. tm_isdst -1 lets mktime decide
  // daylight saving, and mktime reads the fields as local time, matching the local time the
  // command prints.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  Bytes got = GetDateTimeCommand(when);
  Bytes want = {0x0A, 0x1B, 0x61, 0x01};
  for (char ch : std::string_view("2024-03-05 07:08:09")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0x0A);
  // The 24 bytes are the 4-byte lead-in, the 19 characters of date and time, and a closing line
  // feed.
  EXPECT_EQ(got.size(), 24u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varnel::printer
