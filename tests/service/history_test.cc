// The print history store: entries and their outcomes, the files behind
// them, the bounds, restarts, and a folder that cannot be written.
#include "service/history.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "raster/raster_image.h"
#include "service/runlog.h"

namespace varnel::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A day in milliseconds, the unit of Entry::timeMs, used to back-date entries.
constexpr int64_t kDay = 24 * 3600 * 1000;

// Wall-clock milliseconds since the epoch, the same clock the store stamps entries with.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 576-dot image whose rows differ, so a wrong row shows.
std::shared_ptr<raster::RasterImage> image(int64_t rows) {
  // 576 dots are 72 bytes a row.
  raster::RasterImagePtr img = raster::NewRasterImage(576, rows);
  // Row y sets the byte at column y % 72 to y | 1, which is never zero, so every row has ink and
  // sits at its own place; row 5, for example, sets byte 5*72+5 = 365 to 5.
  for (int64_t y = 0; y < rows; ++y) img->Content[static_cast<size_t>(y * 72 + y % 72)] = static_cast<uint8_t>(y | 1);
  return img;
}

Entry receipt(std::string printer) {
  // A fixed remote address lets a read-back entry be checked field by field.
  return Entry{.route = "epos", .kind = std::string(kReceipt), .printer = std::move(printer), .remote = "10.0.0.7:5000"};
}

class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name so parallel runs and separate tests
    // never share it; remove_all clears anything an earlier run left.
    dir_ = fs::temp_directory_path() / fs::path("varnel-history-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_.SetPath((dir_ / "run.log").string());
  }
  void TearDown() override {
    // The store goes first, so the folder is removed only after the store has let go of it.
    store_.reset();
    fs::remove_all(dir_);
  }

  Store& Open(Options options = {}) {
    // The new Store is built and the old one destroyed before Open runs, so reopening the same
    // folder acts as a service restart.
    store_ = std::make_unique<Store>(log_);
    store_->Open(historyDir(), options);
    return *store_;
  }
  std::string historyDir() const { return (dir_ / "history").string(); }

  // Records a finished receipt of `rows` rows and gives its id.
  std::string Record(Store& s, Entry e, int64_t rows = 8) {
    // A row count of zero records the entry with no image.
    auto rec = s.Begin(std::move(e), rows > 0 ? image(rows) : nullptr);
    rec->Save();
    // An empty Error is a success; the record is done here.
    rec->Finish(Error());
    return rec->id();
  }

  std::vector<std::string> ListedIDs(Store& s, Query q = {}) {
    std::vector<std::string> out;
    for (const Entry& e : s.List(q).entries) out.push_back(e.id);
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form a missing folder lists as empty instead of throwing; names are
    // sorted for stable comparison.
    for (const auto& f : fs::directory_iterator(historyDir(), ec)) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t LogCount(const std::string& text) {
    auto content = log_.ReadAll();
    if (!content) return 0;
    size_t n = 0;
    // Each search starts one past the previous match, so overlapping occurrences are counted too.
    for (size_t at = content->find(text); at != std::string::npos; at = content->find(text, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
  RunLog log_;
  std::unique_ptr<Store> store_;
};

TEST_F(HistoryStore, EntryKeepsTheImageAndTheOutcomeAsTheJobReportsIt) {
  Store& s = Open();
  // Ink on every third row: the all-white rows are not stored.
  auto img = image(300);
  // Rows whose number is not a multiple of 3 are cleared to white, leaving 100 inked rows of 300.
  for (int64_t y = 0; y < 300; ++y) {
    if (y % 3 != 0) std::fill_n(img->Content.begin() + y * 72, 72, 0);
  }
  // The received bytes are copied before Begin so later changes to img cannot alter the expected
  // content.
  const std::vector<uint8_t> received = img->Content;
  Entry e = receipt("kitchen");
  e.chats = "111,222";
  e.telegram = std::string(kCopyPending);
  e.width = 576;
  e.height = 300;
  auto rec = s.Begin(e, img);
  // The job fits pages in place: what was received is kept all the same.
  std::fill(img->Content.begin(), img->Content.end(), 0xFF);
  printer::JobObserver o = rec->Observer();
  o.onPages(3);
  rec->Save();
  // After onPages(3) and a good page 0 the entry counts one page printed.
  o.onPage(0, Error());
  // While the job runs the entry is read from memory; nothing is written.
  EXPECT_FALSE(fs::exists(historyDir()));
  Result<Entry> running = s.Get(rec->id());
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status(), Status::kPending);
  EXPECT_EQ(running->pagesPrinted, 1);
  EXPECT_EQ(ListedIDs(s, {.status = Status::kPending}), std::vector<std::string>{rec->id()});
  ASSERT_TRUE(s.Image(rec->id()).has_value());
  EXPECT_EQ((*s.Image(rec->id()))->Content, received);

  // A lost page is written at once.
  o.onPage(1, Error::New(ErrorKind::kNetwork, "write tcp: connection reset by peer"));
  // The lost page makes the store write the entry's file at once, while the job is still running.
  EXPECT_EQ(Files(), std::vector<std::string>{rec->id() + ".entry"});
  o.onPage(2, Error());
  rec->Finish(Error());
  // A copy failure reported after Finish still reaches the stored entry as a failed copy with its
  // text.
  o.onTelegram(Error::New("chat_id 222: Bad Request"));  // after the job, from the copy's thread
  o = {};
  const std::string id = rec->id();
  // With the observer cleared and the record released, nothing holds the entry in memory and Get
  // must read the file.
  rec.reset();

  // From the file now.
  Result<Entry> got = s.Get(id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two of three pages printed and one lost gives a partial outcome.
  EXPECT_EQ(got->status(), Status::kPartial);
  EXPECT_EQ(got->pages, 3);
  EXPECT_EQ(got->pagesPrinted, 2);
  ASSERT_EQ(got->pagesLost.size(), 1u);
  // onPage received index 1 and the entry lists page 2: observer indexes start at zero, stored
  // page numbers at one.
  EXPECT_EQ(got->pagesLost[0].page, 2);
  EXPECT_EQ(got->pagesLost[0].error, "write tcp: connection reset by peer");
  EXPECT_EQ(got->telegram, kCopyFailed);
  EXPECT_EQ(got->telegramError, "chat_id 222: Bad Request");
  EXPECT_EQ(got->printer, "kitchen");
  EXPECT_EQ(got->remote, "10.0.0.7:5000");
  // Stamped within ten seconds of now.
  EXPECT_NEAR(static_cast<double>(got->timeMs), static_cast<double>(nowMs()), 10'000.0);
  EXPECT_EQ(ListedIDs(s, {.status = Status::kPartial}), std::vector<std::string>{id});

  Result<raster::RasterImagePtr> back = s.Image(id);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->Width, 576);
  EXPECT_EQ((*back)->Height, 300);
  EXPECT_EQ((*back)->Content, received);
  // Stored compactly: the 100 rows with ink, a bit per row, the entry.
  uintmax_t size = fs::file_size(fs::path(historyDir()) / (id + ".entry"));
  EXPECT_GT(size, 100u * 72u);
  // 100 inked rows of 72 bytes are 7200 bytes; the 2000 bytes of slack cover the row bits and the
  // entry fields, while storing all 300 rows would exceed it.
  EXPECT_LT(size, 100u * 72u + 2000u);
}

TEST_F(HistoryStore, StatusOfEveryKindOfOutcome) {
  struct Case {
    const char* name;
    Entry entry;
    Status want;
  };
  // Each case sets only the fields its outcome depends on; the rest keep their defaults.
  const Case cases[] = {
      {"running", Entry{.kind = "receipt", .printer = "p"}, Status::kPending},
      {"all pages", Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 2, .pagesPrinted = 2},
       Status::kPrinted},
      {"nothing to print", Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 0}, Status::kPrinted},
      {"one of two lost",
       Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 2, .pagesPrinted = 1, .pagesLost = {{2, "x"}}},
       Status::kPartial},
      {"every page lost",
       Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 1, .pagesLost = {{1, "x"}}},
       Status::kFailed},
      {"job failed", Entry{.kind = "receipt", .printer = "p", .done = true, .error = "dial"}, Status::kFailed},
      {"telegram sent", Entry{.kind = "receipt", .chats = "1", .done = true}, Status::kPrinted},
      {"telegram failed", Entry{.kind = "receipt", .chats = "1", .done = true, .error = "x"}, Status::kFailed},
      {"labels failed", Entry{.kind = "label02", .printer = "xp-236b", .done = true, .error = "x"}, Status::kFailed},
      {"copy failure leaves the print printed",
       Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 1, .pagesPrinted = 1, .telegram = "failed"},
       Status::kPrinted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.status(), c.want);
    // The file form keeps everything the status is made of.
    Result<Entry> back = DecodeEntry(EncodeEntry(c.entry));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->status(), c.want);
    EXPECT_EQ(EncodeEntry(*back), EncodeEntry(c.entry));
  }
}

TEST_F(HistoryStore, LabelListsAreKeptAsJSON) {
  // Lists are kept compact, numbers as the till wrote them.
  Result<std::string> compact = CompactJSON(R"( [ {"price": 2.5, "n": -3, "big": 1e300, "s": "牛<奶>"}, null ] tail)");
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, R"([{"price":2.5,"n":-3,"big":1e+300,"s":"牛\u003c奶\u003e"},null])");

  Store& s = Open();
  Entry e{.route = "tspl02", .kind = std::string(kLabel02), .printer = "xp-236b", .labels = *compact};
  auto rec = s.Begin(e);
  // Finish comes before Save here, the opposite of Record, and the entry is still stored with its
  // failure.
  rec->Finish(Error::New("dial tcp 127.0.0.1:9: connect: connection refused"));
  rec->Save();
  Result<Entry> got = s.Get(rec->id());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->labels, e.labels);
  EXPECT_EQ(got->status(), Status::kFailed);
  // An entry begun without an image has none to read back, and only its .entry file exists.
  EXPECT_TRUE(s.Image(rec->id()).error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(Files(), std::vector<std::string>{rec->id() + ".entry"});
}

TEST_F(HistoryStore, BoundsDropTheOldestFirst) {
  // One 8-row receipt and its entry fit in one block.
  constexpr int64_t kEntryBytes = 4096;
  struct Case {
    const char* name;
    Options options;
    int64_t oldMs;  // time of the first two entries, relative to now
    size_t wantKept;
  };
  const Case cases[] = {
      {"count", {.maxEntries = 3}, 0, 3},
      {"bytes", {.maxBytes = 2 * kEntryBytes + 100}, 0, 2},
      {"age", {.maxAge = std::chrono::hours(24)}, -2 * kDay, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(historyDir());
    Store& s = Open(c.options);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      Entry e = receipt("p");
      // Only the first two entries are back-dated two days, past the one-day age bound, so three
      // remain.
      if (i < 2 && c.oldMs != 0) e.timeMs = nowMs() + c.oldMs;
      ids.push_back(Record(s, e));
    }
    // Listing is newest first, so the kept ids are the last ones recorded in reverse order.
    std::vector<std::string> want(ids.rbegin(), ids.rbegin() + static_cast<ptrdiff_t>(c.wantKept));
    EXPECT_EQ(ListedIDs(s), want);
    EXPECT_EQ(Files().size(), c.wantKept);  // the files of dropped entries are gone too
    // The first recorded entry is dropped in every case.
    EXPECT_TRUE(s.Get(ids.front()).error().Is(ErrorKind::kNotFound));
  }
}

TEST_F(HistoryStore, EntryLargerThanTheByteBoundIsLeftOutAndEvictsNothing) {
  // 64 KiB, less than the single large entry below needs.
  Store& s = Open({.maxBytes = 64 * 1024});
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(Record(s, receipt("p")));
  // 2000 rows of ink: about 140 KiB stored, more than the whole bound.
  auto big = s.Begin(receipt("p"), image(2000));
  const std::string bigID = big->id();
  big->Save();
  big->Observer().onPages(1);
  // The lost page forces an immediate write, which is where the store finds the entry too big for
  // the bound.
  big->Observer().onPage(0, Error::New("gone"));  // a lost page asks for a write at once
  big->Finish(Error());
  big.reset();
  // The too-large entry evicts nothing: the three earlier entries are still listed.
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{kept[2], kept[1], kept[0]}));
  EXPECT_TRUE(s.Get(bigID).error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(Files().size(), 3u);
  // Its refusal is logged once.
  EXPECT_EQ(LogCount("WARN: history entry not recorded: id=" + bigID), 1u);
  // Recording goes on for entries that fit.
  std::string after = Record(s, receipt("p"));
  EXPECT_EQ(ListedIDs(s).front(), after);
}

TEST_F(HistoryStore, TighterBoundsAfterARestartApplyToWhatIsThere) {
  std::vector<std::string> ids;
  {
    Store& s = Open();
    for (int i = 0; i < 4; ++i) ids.push_back(Record(s, receipt("p")));
  }
  // The tighter bound is applied on Open to the four entries already on disk, keeping the newest
  // two.
  Store& s = Open({.maxEntries = 2});
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{ids[3], ids[2]}));
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(HistoryStore, RestartKeepsEntriesAndClosesTheOnesCutOff) {
  std::string done, cutOff;
  {
    Store& s = Open();
    done = Record(s, receipt("a"));
    auto rec = s.Begin(receipt("b"), image(4));
    rec->Save();
    printer::JobObserver o = rec->Observer();
    o.onPages(3);
    o.onPage(0, Error());
    // Page 0 printed and page 1 lost: the entry is on disk although the job never finishes, since
    // rec goes out of scope without Finish.
    o.onPage(1, Error::New("gone"));  // written: the job may take long now
    cutOff = rec->id();
    // A job still running, with nothing to keep yet.
    auto quiet = s.Begin(receipt("c"), image(4));
    // No page events: nothing was written for this entry, so it is absent after the restart.
    quiet->Save();
  }
  // Left behind by a process that died while writing, and a damaged entry.
  std::ofstream(fs::path(historyDir()) / ".1765912345678-000.entry.77.0.tmp") << "VRH1";
  // An .entry file whose content does not decode is neither listed nor kept.
  std::ofstream(fs::path(historyDir()) / "1765912345678-001.entry") << "VRB1";
  // A file not named like the store's own files is left alone.
  std::ofstream(fs::path(historyDir()) / "notes.txt") << "kept";

  Store& s = Open();
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{cutOff, done}));
  Result<Entry> e = s.Get(cutOff);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->done);
  // One page printed and one lost gives a partial outcome, with the interruption as its error.
  EXPECT_EQ(e->status(), Status::kPartial);  // page 1 of 3 was printed
  EXPECT_EQ(e->error, "interrupted: the service stopped before the job ended");
  EXPECT_TRUE(s.Image(cutOff).has_value());
  // After the restart only the two good entries and the unrelated file remain.
  EXPECT_EQ(Files(), (std::vector<std::string>{done + ".entry", cutOff + ".entry", "notes.txt"}));
  // New ids still sort after the old ones.
  EXPECT_GT(Record(s, receipt("d")), cutOff);
}

TEST_F(HistoryStore, ListingFiltersAndPages) {
  Store& s = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Even indexes go to kitchen and odd ones to bar; indexes 0 and 3 lose their only page, which
    // fails them.
    auto rec = s.Begin(receipt(i % 2 == 0 ? "kitchen" : "bar"), image(4));
    rec->Save();
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, i % 3 == 0 ? Error::New("gone") : Error());
    rec->Finish(Error());
    ids.push_back(rec->id());
  }
  // The kitchen has ids 0, 2 and 4; newest first and two at a time gives 4 and 2.
  auto page1 = s.List({.printer = "kitchen", .limit = 2});
  // The printer list names every printer in the history, sorted, not only the one filtered on.
  EXPECT_EQ(page1.printers, (std::vector<std::string>{"bar", "kitchen"}));
  ASSERT_EQ(page1.entries.size(), 2u);
  EXPECT_EQ(page1.entries[0].id, ids[4]);
  EXPECT_EQ(page1.entries[1].id, ids[2]);
  // The cursor is the last id on the page; passing it as before continues from there.
  EXPECT_EQ(page1.next, ids[2]);
  auto page2 = s.List({.printer = "kitchen", .before = page1.next, .limit = 2});
  ASSERT_EQ(page2.entries.size(), 1u);
  EXPECT_EQ(page2.entries[0].id, ids[0]);
  // An empty cursor means no entries are left.
  EXPECT_EQ(page2.next, "");
  EXPECT_EQ(ListedIDs(s, {.status = Status::kFailed}), (std::vector<std::string>{ids[3], ids[0]}));
  // Bar has ids 1, 3 and 5; 3 failed, leaving 5 and 1.
  EXPECT_EQ(ListedIDs(s, {.printer = "bar", .status = Status::kPrinted}), (std::vector<std::string>{ids[5], ids[1]}));
  EXPECT_EQ(ListedIDs(s, {.printer = "nobody"}), std::vector<std::string>{});
}

TEST_F(HistoryStore, OnlyWellFormedIDsReachTheFolder) {
  Store& s = Open();
  std::string id = Record(s, receipt("p"));
  // Placed one level above the history folder, where "../secret" would point if it were used as a
  // path.
  std::ofstream(dir_ / "secret.json") << R"({"id":"x"})";
  for (std::string_view bad : {"../secret", "..%2Fsecret", "", "1765912345678_000", "176591234567a-000",
                               "1765912345678-0000", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidID(bad));
    // Get and Image treat each refused id as not found.
    EXPECT_TRUE(s.Get(bad).error().Is(ErrorKind::kNotFound));
    EXPECT_TRUE(s.Image(bad).error().Is(ErrorKind::kNotFound));
  }
  EXPECT_TRUE(IsValidID(id));
}

TEST_F(HistoryStore, OffRecordsNothing) {
  Store& s = Open({.enabled = false});
  EXPECT_FALSE(s.Enabled());
  auto rec = s.Begin(receipt("p"), image(4));
  // With history off the record is inactive, and each call below leaves no folder and no listed
  // entry.
  EXPECT_FALSE(rec->active());
  rec->Save();
  rec->Observer();
  rec->Finish(Error());
  EXPECT_FALSE(fs::exists(historyDir()));
  EXPECT_TRUE(s.List({}).entries.empty());
}

TEST_F(HistoryStore, UnwritableFolderIsLoggedOnceAndRecordingResumes) {
  // A file where the folder should be: nothing can be created in it, also
  // for root, who writes into read-only folders.
  std::ofstream(historyDir()) << "not a folder";
  // The file stands where the folder should be, so each write fails.
  Store& s = Open();
  for (int i = 0; i < 3; ++i) {
    auto rec = s.Begin(receipt("p"), image(4));
    rec->Save();
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, Error());
    rec->Finish(Error());  // the job goes on as if nothing happened
  }
  // Three failed jobs give a single warning.
  EXPECT_EQ(LogCount("WARN: history write failed: dir=" + historyDir()), 1u);
  EXPECT_TRUE(s.List({}).entries.empty());

  // With the file gone the next record succeeds, and the recovery is logged once.
  fs::remove(historyDir());
  std::string id = Record(s, receipt("p"));
  EXPECT_EQ(LogCount("INFO: history write works again"), 1u);
  EXPECT_EQ(ListedIDs(s), std::vector<std::string>{id});
}

TEST_F(HistoryStore, VariablesSetTheBounds) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    Options want;
    size_t warnings;
  };
  const Case cases[] = {
      {"defaults", {}, {}, 0},
      {"off", {{"VARNEL_HISTORY", "OFF"}}, {.enabled = false}, 0},
      {"bounds",
       {{"VARNEL_HISTORY_MAX_ENTRIES", "50"}, {"VARNEL_HISTORY_MAX_MB", "3"}, {"VARNEL_HISTORY_MAX_DAYS", "7"}},
       {.maxEntries = 50, .maxBytes = 3 * 1024 * 1024, .maxAge = std::chrono::hours(24 * 7)},
       0},
      {"unusable values keep the defaults",
       {{"VARNEL_HISTORY", "maybe"},
        {"VARNEL_HISTORY_MAX_ENTRIES", "0"},
        {"VARNEL_HISTORY_MAX_MB", "12MB"},
        {"VARNEL_HISTORY_MAX_DAYS", "99999999999999999999"}},
       {},
       4},
  };
  const char* names[] = {"VARNEL_HISTORY", "VARNEL_HISTORY_MAX_ENTRIES", "VARNEL_HISTORY_MAX_MB",
                         "VARNEL_HISTORY_MAX_DAYS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable is cleared first so an earlier case cannot leak into this one.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
    std::vector<std::string> warnings;
    Options got = OptionsFromEnv(warnings);
    EXPECT_EQ(got.enabled, c.want.enabled);
    EXPECT_EQ(got.maxEntries, c.want.maxEntries);
    EXPECT_EQ(got.maxBytes, c.want.maxBytes);
    EXPECT_EQ(got.maxAge, c.want.maxAge);
    // In the last case each of the four values is refused and warned about: a word, zero, a unit
    // suffix, and a number too large for its type.
    EXPECT_EQ(warnings.size(), c.warnings);
  }
  // Cleared again so later tests read the defaults.
  for (const char* n : names) ::unsetenv(n);
  EXPECT_EQ(DirFor("config.json"), "history");
  // The history folder sits beside the config file, relative when the config path has no folder.
  EXPECT_EQ(DirFor("/srv/varnel/config.json"), "/srv/varnel/history");
}

TEST_F(HistoryStore, ConcurrentJobsAndReadersKeepTheIndexWhole) {
  // Four threads of 15 jobs make 60 entries; the bound leaves 20.
  Store& s = Open({.maxEntries = 20});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 15; ++i) {
        auto rec = s.Begin(Entry{.route = "epos", .kind = "receipt", .printer = "p"}, image(16));
        rec->Save();
        printer::JobObserver o = rec->Observer();
        o.onPages(2);
        o.onPage(0, Error());
        // The copy may end after the job, from another thread.
        std::thread copy([o] { o.onTelegram(Error()); });
        o.onPage(1, Error());
        rec->Finish(Error());
        copy.join();
      }
    });
  }
  // A reader lists while jobs record, to exercise the index under concurrent access.
  threads.emplace_back([&s] {
    for (int i = 0; i < 30; ++i) (void)s.List({.limit = 5});
  });
  for (auto& t : threads) t.join();
  auto all = s.List({.limit = 200});
  // Each kept entry has both pages printed and its copy sent, however the threads interleaved.
  ASSERT_EQ(all.entries.size(), 20u);
  for (const Entry& e : all.entries) {
    EXPECT_EQ(e.status(), Status::kPrinted);
    EXPECT_EQ(e.telegram, kCopySent);
  }
  EXPECT_EQ(Files().size(), 20u);
}

// A folder on a 64 KiB tmpfs in a mount namespace of this test process:
// the disk fills up while jobs are recorded. Needs the right to mount.
TEST_F(HistoryStore, FullDiskNeverStopsAJob) {
  // A private mount namespace with recursive private propagation keeps the tmpfs mount below from
  // being seen outside this process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no right to make a mount namespace here";
  }
  fs::create_directories(historyDir());
  // A 64 KiB tmpfs fills after a few entries.
  ASSERT_EQ(::mount("tmpfs", historyDir().c_str(), "tmpfs", 0, "size=64k"), 0);
  // The byte bound of 1 GiB is never reached, so only the full disk limits recording.
  Store& s = Open({.maxBytes = int64_t{1} << 30});
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // 200 rows of 72 bytes are 14,400 bytes of image per entry.
    auto rec = s.Begin(receipt("p"), image(200));  // 14 KiB of image each
    rec->Save();
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, Error());
    rec->Finish(Error());
    ids.push_back(rec->id());
  }
  // The recordings are gone: what is left was written.
  size_t recorded = 0;
  for (const std::string& id : ids) recorded += s.Get(id).has_value() ? 1 : 0;
  EXPECT_GE(recorded, 1u);
  // At least one entry fits and not all six do.
  EXPECT_LT(recorded, 6u);
  // The failures are logged once, not once per job.
  EXPECT_EQ(LogCount("WARN: history write failed"), 1u);
  // No partial file is left behind by a failed write.
  for (const std::string& f : Files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  // Every listed entry's image reads back, so no listed entry points at a half-written file.
  for (const Entry& e : s.List({}).entries) EXPECT_TRUE(s.Image(e.id).has_value()) << e.id;
  // The store is destroyed before the tmpfs is unmounted under it.
  store_.reset();
  ::umount(historyDir().c_str());
}

}  // namespace
}  // namespace varnel::history
