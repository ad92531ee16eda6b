/*
 * Checks how printer settings are read from the hand-written JSON file (DecodeConfig, an object
 * keyed by printer name) and from a saved list (decodePrinterConfigs, a JSON array of records that
 * carry their own "name"). It also checks how encodeConfigFile and encodePrinterConfigList write
 * those settings back, and how CheckBounds limits the two sizes. Most cases pass the same entry
 * text to both readers, wrapped as {"p": entry} or as [entry], so one table pins the error text of
 * each. Errors are compared by full message and by ErrorKind, so a change to either the wording or
 * the kind shows up here.
 */
#include "printer/config.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printer/tcp_printer.h"

namespace varnel::printer {
namespace {

// A repeated key replaces the earlier entry as a whole. Header was set only in the first "a", so
// it comes back empty rather than merged.
TEST(DecodeConfig, LaterDuplicateWins) {
  Result<std::map<std::string, ConfigPrinter>> r =
      DecodeConfig(R"({"a": {"address": "first:1", "header": "H"}, "a": {"address": "second:2"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at("a").Address, "second:2");
  EXPECT_EQ(r->at("a").Header, "");  // the whole later entry, not a merge
}

TEST(DecodeConfig, EveryOccurrenceOfARepeatedKeyMustHaveItsType) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": {"paper_width": "x"}, "a": {"address": "y:1"}})",
       "json: cannot unmarshal string into field paper_width of type int64"},
      {R"({"a": 5, "a": {"address": "y:1"}})", "json: cannot unmarshal number into value of type ConfigPrinter"},
      {R"({"a": {"address": 1, "address": "y:1"}})", "json: cannot unmarshal number into field address of type string"},
      {R"({"a": {"address": "y:1"}, "a": {"address": "z:1", "print_datetime": 1, "print_datetime": true}})",
       "json: cannot unmarshal number into field print_datetime of type bool"},
  };
  // Each case fails even though the last occurrence of the key is well typed. An earlier,
  // discarded occurrence is still type-checked, and the error is kJSONType with text naming the
  // field and the expected type.
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    Result<std::map<std::string, ConfigPrinter>> r = DecodeConfig(content);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_TRUE(r.error().Is(ErrorKind::kJSONType));
  }
  // Repeats that are all well typed pass. A null "a" between them does not fail, and neither does
  // the unknown key "x" given first as a number and then as an array. The last "a" supplies
  // Address "z:3".
  Result<std::map<std::string, ConfigPrinter>> r =
      DecodeConfig(R"({"a": {"address": "x:1", "address": "y:2"}, "a": null,)"
                   R"( "a": {"address": "z:3", "x": 1, "x": []}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("a").Address, "z:3");
}

// Keys match exactly. "A" is a printer of its own, and its miscased "Address" is skipped as
// unknown, which leaves its Address empty; "a" gets "y:2".
TEST(DecodeConfig, NamesAreExactAndKeysCaseSensitive) {
  Result<std::map<std::string, ConfigPrinter>> r =
      DecodeConfig(R"({"A": {"Address": "x:1"}, "a": {"address": "y:2"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("A").Address, "");
  EXPECT_EQ(r->at("a").Address, "y:2");
}

// The file's entries and the save's records are read by the same rules;
// only "name" is the record's own key.
TEST(DecodeConfig, FileEntriesAndSavedRecordsShareTheRules) {
  // fileError and saveError differ only where the record's own type name or its "name" key is
  // involved, which shows exactly where the two readers part.
  struct Case {
    const char* name;
    const char* entry;
    const char* fileError;  // "": decodes
    const char* saveError;
  };
  // In the first case both print_datetime and header have the wrong type, and only the first one
  // in the text is reported. A non-object entry names ConfigPrinter for the file and PrinterConfig
  // for a save.
  const Case kCases[] = {
      {"first wrong type in document order", R"({"print_datetime": "x", "header": 5})",
       "json: cannot unmarshal string into field print_datetime of type bool",
       "json: cannot unmarshal string into field print_datetime of type bool"},
      {"null values are zero values", R"({"paper_width": null, "header": null, "print_datetime": null})", "", ""},
      {"unknown and miscased keys are skipped", R"({"Paper_Width": "x", "extra": [1]})", "", ""},
      {"name belongs to the record only", R"({"name": 5})", "",
       "json: cannot unmarshal number into field name of type string"},
      {"entry not an object", "5", "json: cannot unmarshal number into value of type ConfigPrinter",
       "json: cannot unmarshal number into value of type PrinterConfig"},
      {"status_queries is a boolean", R"({"status_queries": "off"})",
       "json: cannot unmarshal string into field status_queries of type bool",
       "json: cannot unmarshal string into field status_queries of type bool"},
      {"backup is a text", R"({"backup": ["bar"]})",
       "json: cannot unmarshal array into field backup of type string",
       "json: cannot unmarshal array into field backup of type string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The entry is wrapped as a one-member object for DecodeConfig and as a one-element array for
    // decodePrinterConfigs. An empty expected string means the decode must succeed.
    auto file = DecodeConfig(std::string(R"({"p": )") + c.entry + "}");
    EXPECT_EQ(file ? "" : file.error().message(), c.fileError);
    auto saved = decodePrinterConfigs(std::string("[") + c.entry + "]");
    EXPECT_EQ(saved ? "" : saved.error().message(), c.saveError);
  }
}

// "status_queries" is on when absent (files of earlier versions) or null,
// and is written and listed only when off.
TEST(DecodeConfig, StatusQueriesAreOnUnlessTurnedOff) {
  struct Case {
    const char* entry;
    bool want;
  };
  const Case kCases[] = {
      {"{}", true},
      {R"({"status_queries": null})", true},
      {R"({"status_queries": true})", true},
      {R"({"status_queries": false})", false},
  };
  // Absent and null both give true, so only an explicit false turns queries off, and both readers
  // agree.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    auto file = DecodeConfig(std::string(R"({"p": )") + c.entry + "}");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->at("p").StatusQueries, c.want);
    auto saved = decodePrinterConfigs(std::string("[") + c.entry + "]");
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->at(0).StatusQueries, c.want);
  }
  // StatusQueriesOn weighs the name as well as the entry. A false entry is off, a default entry is
  // on, and kLabelPrinterName is off even with a default entry.
  EXPECT_FALSE(StatusQueriesOn("clone", ConfigPrinter{.StatusQueries = false}));
  EXPECT_TRUE(StatusQueriesOn("kitchen", ConfigPrinter{}));
  EXPECT_FALSE(StatusQueriesOn(kLabelPrinterName, ConfigPrinter{}));

  const std::vector<PrinterConfig> printers = {
      {.Name = "off", .Address = "10.0.0.1", .StatusQueries = false},
      {.Name = "on", .Address = "10.0.0.2"},
  };
  // encodeConfigFile indents with four spaces per level. The searched text places status_queries
  // right after telegram_chat_id as the last key of "off", and the following check finds a single
  // occurrence, so "on" carries none.
  const std::string file = encodeConfigFile(printers);
  EXPECT_NE(file.find("        \"telegram_chat_id\": \"\",\n        \"status_queries\": false\n    },\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("status_queries"), file.rfind("status_queries")) << file;
  auto back = DecodeConfig(file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_FALSE(back->at("off").StatusQueries);
  EXPECT_TRUE(back->at("on").StatusQueries);
  // The compact listing ends with a line feed. "off" gains a trailing "status_queries":false,
  // while "on" ends at telegram_chat_id. Both list paper_width 576 and margin_bottom 0, although
  // neither record set them.
  EXPECT_EQ(encodePrinterConfigList({listedPrinter("off", back->at("off")), listedPrinter("on", back->at("on"))}),
            R"([{"name":"off","address":"10.0.0.1","paper_width":576,"margin_bottom":0,"header":"",)"
            R"("cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":"",)"
            R"("status_queries":false},)"
            R"({"name":"on","address":"10.0.0.2","paper_width":576,"margin_bottom":0,"header":"",)"
            R"("cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""}])"
            "\n");
}

// "backup" is none when absent (files of earlier versions) or null, is
// read from the file and a save alike, and is written and listed only when
// set, so an entry without it is written as before.
TEST(DecodeConfig, BackupIsReadAndWrittenOnlyWhenSet) {
  struct Case {
    const char* entry;
    const char* want;
  };
  const Case kCases[] = {
      {"{}", ""},
      {R"({"backup": null})", ""},
      {R"({"backup": ""})", ""},
      {R"({"backup": "bar"})", "bar"},
  };
  // An empty string counts as no backup, just like absent and null. NewPrinter passes the value on
  // to the printer's Backup().
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    auto file = DecodeConfig(std::string(R"({"p": )") + c.entry + "}");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->at("p").Backup, c.want);
    EXPECT_EQ(file->at("p").NewPrinter()->Backup(), c.want);
    auto saved = decodePrinterConfigs(std::string("[") + c.entry + "]");
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->at(0).Backup, c.want);
  }
  const std::vector<PrinterConfig> printers = {
      {.Name = "bar", .Address = "10.0.0.2"},
      {.Name = "kitchen", .Address = "10.0.0.1", .StatusQueries = false, .Backup = "bar"},
  };
  // "bar" has neither optional key, so its object closes right after telegram_chat_id with no
  // comma. "kitchen" writes status_queries and then backup last, and its brace is followed by the
  // file's closing brace.
  const std::string file = encodeConfigFile(printers);
  EXPECT_NE(file.find("        \"telegram_chat_id\": \"\"\n    },\n"), std::string::npos) << file;
  EXPECT_NE(file.find("        \"status_queries\": false,\n        \"backup\": \"bar\"\n    }\n}"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("backup"), file.rfind("backup")) << file;
  auto back = DecodeConfig(file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->at("kitchen").Backup, "bar");
  EXPECT_EQ(back->at("bar").Backup, "");
  // In the listing, the optional keys follow telegram_chat_id in the order status_queries, then
  // backup, and only kitchen has them.
  EXPECT_EQ(encodePrinterConfigList({listedPrinter("bar", back->at("bar")), listedPrinter("kitchen", back->at("kitchen"))}),
            R"([{"name":"bar","address":"10.0.0.2","paper_width":576,"margin_bottom":0,"header":"",)"
            R"("cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""},)"
            R"({"name":"kitchen","address":"10.0.0.1","paper_width":576,"margin_bottom":0,"header":"",)"
            R"("cut_command":"","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":"",)"
            R"("status_queries":false,"backup":"bar"}])"
            "\n");
}

TEST(DecodeConfig, SavedTextsGetReplacementCharactersTheFileGetsRawBytes) {
  // decodePrinterConfigs replaces each invalid UTF-8 byte (0xFF in the name, 0xFE in the header)
  // with U+FFFD, which is the three bytes EF BF BD.
  auto saved = decodePrinterConfigs("[{\"name\":\"a\xFF\",\"header\":\"h\xFE\"}]");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->at(0).Name, "a\xEF\xBF\xBD");
  EXPECT_EQ(saved->at(0).Header, "h\xEF\xBF\xBD");
  // A hand-written file keeps its bytes: the header is sent as they are.
  auto file = DecodeConfig("{\"p\":{\"header\":\"h\xFE\"}}");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->at("p").Header, "h\xFE");
}

TEST(CheckBounds, OnlyValuesAboveTheBoundsAreErrors) {
  struct Case {
    const char* name;
    int64_t paperWidth;
    int64_t marginBottom;
    const char* want;  // "": within bounds
  };
  // Both bounds are inclusive, at 2400 and 4800. Values below 1, even near the int64 minimum, are
  // not errors. When both sizes are too large, only paper_width is reported.
  const Case kCases[] = {
      {"both at their bounds", kMaxPaperWidth, kMaxMarginBottom, ""},
      {"defaults below 1", -9223372036854775807, -9223372036854775807, ""},
      {"width one above", kMaxPaperWidth + 1, 0, "paper_width 2401 is out of range: at most 2400 dots"},
      {"margin one above", 0, kMaxMarginBottom + 1, "margin_bottom 4801 is out of range: at most 4800 rows"},
      {"width first", 2000000000, 1000000000, "paper_width 2000000000 is out of range: at most 2400 dots"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error err = CheckBounds(ConfigPrinter{.PaperWidth = c.paperWidth, .MarginBottom = c.marginBottom});
    EXPECT_EQ(err.message(), c.want);
    // *c.want != '\0' tests for a non-empty expected text, so kInvalid must be set exactly when
    // there is a message.
    EXPECT_EQ(err.Is(ErrorKind::kInvalid), *c.want != '\0');
  }
}

}  // namespace
}  // namespace varnel::printer
