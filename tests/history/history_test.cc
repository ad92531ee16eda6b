// The print history store: entries and their outcomes, the records behind
// them, the bounds, restarts and crashes, and a folder that cannot be written.
#include "history/history.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <optional>
#include <random>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/append_file.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/runlog.h"
#include "history/history_image.h"
#include "history/history_image_for_test.h"
#include "history/history_log.h"
#include "history/schema.h"
#include "history/sqlite_db.h"
#include "raster/raster_image.h"
#include "support/log_messages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace varnel::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDay = 24 * 3600 * 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 576-dot image whose rows differ, so a wrong row shows.
std::shared_ptr<raster::RasterImage> image(int64_t rows) {
  raster::RasterImagePtr img = raster::NewRasterImage(576, rows);
  for (int64_t y = 0; y < rows; ++y) img->Content[static_cast<size_t>(y * 72 + y % 72)] = static_cast<uint8_t>(y | 1);
  return img;
}

// A 576-dot image of random bytes: no row resembles the one above, so its
// packed form is as large as its rows.
std::shared_ptr<raster::RasterImage> noise(int64_t rows) {
  raster::RasterImagePtr img = raster::NewRasterImage(576, rows);
  std::mt19937 rng(static_cast<uint32_t>(rows));
  for (uint8_t& b : img->Content) b = static_cast<uint8_t>(rng());
  return img;
}

Entry receipt(std::string printer) {
  return Entry{.route = "epos", .kind = std::string(kReceipt), .printer = std::move(printer), .remote = "10.0.0.7:5000"};
}

// Payload frames carry zlib's CRC-32 of their length, key and bytes: a
// segment written by hand that way (as earlier versions wrote them) reads
// back, frames appended now check out with zlib, and a changed byte is
// caught. Payloads of several sizes and parts, so that every stage of a
// folding CRC (short tails, whole blocks, joins between parts) is used.
TEST(PayloadLog, FramesCarryZlibsCRC32) {
  testsupport::TempDir dir("varnel-payloads-");
  std::string payload;
  for (uint32_t i = 0; i < 300000; ++i) payload += static_cast<char>((i * 7919u) >> 3);
  const size_t sizes[] = {1, 3, 15, 16, 17, 63, 64, 65, 255, 4096, 300000};
  auto putLE = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto zlibCRC = [](std::string_view bytes) {
    return static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  };

  // Written by hand, read by the log.
  std::string segment;
  std::vector<PayloadRef> refs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string rest;
    putLE(rest, sizes[i], 4);
    putLE(rest, 100 + i, 8);
    rest.append(payload, 0, sizes[i]);
    refs.push_back({1, static_cast<int64_t>(segment.size()), static_cast<int64_t>(sizes[i])});
    putLE(segment, zlibCRC(rest), 4);
    segment += rest;
  }
  ASSERT_TRUE(file::WriteFile(dir.File("payload-00000001.log"), segment).ok());
  PayloadLog log;
  ASSERT_TRUE(log.Open(dir.path().string(), int64_t{1} << 30).ok());
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    Result<std::string> got = log.Read(100 + i, refs[i]);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, payload.substr(0, sizes[i]));
  }

  // Appended by the log in parts, checked with zlib.
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string_view whole = std::string_view(payload).substr(0, sizes[i]);
    const std::string_view parts[] = {whole.substr(0, whole.size() / 3), whole.substr(whole.size() / 3)};
    Result<PayloadRef> ref = log.Append(200 + i, parts);
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    Result<std::string> frame = file::ReadAt(dir.File(fmt::format("payload-{:08}.log", ref->segment)), ref->offset,
                                             PayloadLog::FrameBytes(ref->length));
    ASSERT_TRUE(frame.has_value());
    uint32_t stored = 0;
    for (int b = 3; b >= 0; --b) stored = stored << 8 | static_cast<uint8_t>((*frame)[b]);
    EXPECT_EQ(stored, zlibCRC(std::string_view(*frame).substr(4)));
  }

  // A changed byte in the last frame of the hand-written segment.
  segment[segment.size() - 1000] ^= 0x10;
  ASSERT_TRUE(file::WriteFile(dir.File("payload-00000001.log"), segment).ok());
  Result<std::string> damaged = log.Read(100 + std::size(sizes) - 1, refs.back());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().Is(ErrorKind::kInvalid));
  EXPECT_NE(damaged.error().message().find("checksum mismatch"), std::string::npos);
}

// Dropped segments stay on disk until RemoveDropped, which the store runs
// without its lock; a segment started meanwhile never takes a dropped
// one's number, or its file would be deleted with it.
TEST(PayloadLog, DroppedSegmentsAreDeletedLaterAndTheirNumbersNotReused) {
  testsupport::TempDir dir("varnel-payloads-");
  auto segments = [&] {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir.path())) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string_view payload[] = {"receipt"};
  {
    PayloadLog log;
    ASSERT_TRUE(log.Open(dir.path().string(), 1).ok());  // a segment per payload
    ASSERT_TRUE(log.Append(1, payload).has_value());
    ASSERT_TRUE(log.Append(2, payload).has_value());
    log.Close();
  }
  ASSERT_EQ(segments(), (std::vector<std::string>{"payload-00000001.log", "payload-00000002.log"}));

  // Reopened, nothing is being written: every segment may be dropped.
  PayloadLog log;
  ASSERT_TRUE(log.Open(dir.path().string(), 1).ok());
  log.DropBefore(INT64_MAX);
  EXPECT_EQ(segments().size(), 2u);
  Result<PayloadRef> ref = log.Append(3, payload);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->segment, 3);
  log.RemoveDropped();
  EXPECT_EQ(segments(), (std::vector<std::string>{"payload-00000003.log"}));
  Result<std::string> back = log.Read(3, *ref);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, "receipt");
}

// Images of several widths (rows of 1 to 73 bytes, so groups of 4 and
// 32-byte vector steps start anywhere in a row) and heights with white
// rows, repeated rows and noise come back exactly, and the vector packer
// writes what the scalar one does; rows claimed beyond the data are not
// kept.
TEST(HistoryImage, PackedImagesUnpackExactly) {
  std::mt19937 rng(3);
  for (int64_t width : {8, 16, 24, 32, 40, 64, 256, 264, 512, 576, 584}) {
    const int64_t n = width / 8;
    for (int shape = 0; shape < 4; ++shape) {
      SCOPED_TRACE(testing::Message() << "width " << width << " shape " << shape);
      const int64_t rows = shape == 3 ? 1 : 37;
      raster::RasterImagePtr img = raster::NewRasterImage(width, rows);
      for (int64_t y = 0; y < rows; ++y) {
        uint8_t* row = img->Content.data() + y * n;
        switch (shape) {
          case 0:  // text-like: sparse ink, some white rows, some repeated
            if (y % 7 == 3) break;
            if (y % 5 == 1 && y > 0) {
              std::copy_n(row - n, n, row);
              break;
            }
            for (int64_t i = 0; i < n; ++i) row[i] = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : 0;
            break;
          case 1:  // noise
          case 3:
            for (int64_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(rng());
            break;
          case 2:  // all white
            break;
        }
      }
      img->Height = rows + 5;  // claimed rows beyond the data
      std::string packed = PackImage(*img);
      EXPECT_EQ(packed, PackImageWithoutVectorForTest(*img));
      Result<raster::RasterImagePtr> back = UnpackImage(packed);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ((*back)->Width, width);
      EXPECT_EQ((*back)->Height, rows);
      EXPECT_EQ((*back)->Content, img->Content);
      if (shape == 2) {
        EXPECT_EQ(packed.size(), 12u + ((rows * n + 3) / 4 + 7) / 8);  // white costs its group bits only
      }
    }
  }
  EXPECT_TRUE(PackImage(raster::RasterImage{}).empty());
}

// Rows stored whole, as earlier versions wrote them, still unpack.
TEST(HistoryImage, EarlierLayoutUnpacks) {
  // 16 x 3: ink, white, ink.
  std::string old = "VRI1";
  old += std::string("\x10\0\0\0\x03\0\0\0", 8);
  old += '\xA0';  // rows 0 and 2 stored
  old += "\x81\x42\xFF\x01";
  Result<raster::RasterImagePtr> img = UnpackImage(old);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ((*img)->Width, 16);
  EXPECT_EQ((*img)->Content, (std::vector<uint8_t>{0x81, 0x42, 0, 0, 0xFF, 0x01}));
  EXPECT_FALSE(UnpackImage(old.substr(0, old.size() - 1)).has_value());
}

// Bytes that are not a packed image are refused, whichever part is wrong.
TEST(HistoryImage, DamagedBytesAreRefused) {
  raster::RasterImagePtr img = raster::NewRasterImage(40, 3);  // 15 bytes: 4 groups, the last partial
  img->Content = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
  const std::string packed = PackImage(*img);
  ASSERT_TRUE(UnpackImage(packed).has_value());
  for (size_t cut = 0; cut < packed.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(UnpackImage(packed.substr(0, cut)).has_value());
  }
  // Header, one mask byte (groups 0 to 3 kept: every row differs from the
  // one above), then the four groups, the last with one byte of padding.
  const size_t mask = 12;
  struct Case { const char* name; size_t at; char value; };
  const Case cases[] = {
      {"width not a multiple of 8", 4, 41},
      {"unknown magic", 3, '9'},
      {"group beyond the image", mask, '\x1F'},
      {"padding of the last group not white", mask + 1 + 3 * 4 + 3, 1},
      {"groups left over", mask, '\x07'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = packed;
    bad[c.at] = c.value;
    Result<raster::RasterImagePtr> got = UnpackImage(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
  EXPECT_FALSE(UnpackImage(packed + '\0').has_value());
}

class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override { log_.SetPath(dir_.File("run.log")); }
  void TearDown() override { store_.reset(); }

  Store& Open(Options options = {}) {
    store_ = std::make_unique<Store>(log_);
    store_->Open(historyDir(), options);
    return *store_;
  }
  std::string historyDir() const { return dir_.File("history"); }

  // Records a finished receipt of `rows` rows and gives its id.
  std::string Record(Store& s, Entry e, int64_t rows = 8) {
    auto rec = s.Begin(std::move(e), rows > 0 ? image(rows) : nullptr);
    rec->Finish(Error());
    return rec->id();
  }

  // The listed entries, each of which is listed as EncodeEntry writes it.
  static std::vector<Entry> Decoded(const Listing& l) {
    std::vector<Entry> out;
    for (const std::string& text : l.entries) {
      Result<Entry> e = DecodeEntry(text);
      EXPECT_TRUE(e.has_value()) << text;
      if (!e) continue;
      EXPECT_EQ(text, EncodeEntry(*e));
      out.push_back(std::move(*e));
    }
    return out;
  }
  std::vector<std::string> ListedIDs(Store& s, Query q = {}) {
    std::vector<std::string> out;
    for (const Entry& e : Decoded(s.List(q))) out.push_back(e.id);
    return out;
  }
  // The payload segments in the folder.
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(historyDir(), ec)) {
      if (f.path().filename().string().starts_with("payload-")) out.push_back(f.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder as a process killed now would leave it: the files as they
  // are, open or not.
  void CopyFolder(const fs::path& to) const {
    fs::remove_all(to);
    fs::copy(historyDir(), to);
  }
  size_t LogCount(const std::string& text) { return testsupport::CountOf(log_.ReadAll().value_or(""), text); }

  testsupport::TempDir dir_{"varnel-history-"};
  RunLog log_;
  std::unique_ptr<Store> store_;
};

TEST_F(HistoryStore, EntryKeepsTheImageAndTheOutcomeAsTheJobReportsIt) {
  Store& s = Open();
  // Ink on every third row: the all-white rows are not stored.
  auto img = image(300);
  for (int64_t y = 0; y < 300; ++y) {
    if (y % 3 != 0) std::fill_n(img->Content.begin() + y * 72, 72, 0);
  }
  const std::vector<uint8_t> received = img->Content;
  Entry e = receipt("kitchen");
  e.chats = "111,222";
  e.telegram = std::string(kCopyPending);
  e.width = 576;
  e.height = 300;
  auto rec = s.Begin(e, img);
  // Written before Begin returns: listed as pending at once.
  EXPECT_EQ(ListedIDs(s, {.status = Status::kPending}), std::vector<std::string>{rec->id()});
  // The job fits pages in place: what was received is kept all the same.
  std::fill(img->Content.begin(), img->Content.end(), 0xFF);
  printer::JobObserver o = rec->Observer();
  o.onPages(3);
  o.onPage(0, Error());
  Result<Entry> running = s.Get(rec->id());
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status(), Status::kPending);
  EXPECT_EQ(running->pagesPrinted, 1);
  o.onPage(1, Error::New(ErrorKind::kNetwork, "write tcp: connection reset by peer"));
  o.onPage(2, Error());
  rec->Finish(Error());
  o.onTelegram(Error::New("chat_id 222: Bad Request"));  // after the job, from the copy's thread
  o = {};
  const std::string id = rec->id();
  rec.reset();

  // From a store opened again: everything was written.
  Store& again = Open();
  Result<Entry> got = again.Get(id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status(), Status::kPartial);
  EXPECT_EQ(got->pages, 3);
  EXPECT_EQ(got->pagesPrinted, 2);
  ASSERT_EQ(got->pagesLost.size(), 1u);
  EXPECT_EQ(got->pagesLost[0].page, 2);
  EXPECT_EQ(got->pagesLost[0].error, "write tcp: connection reset by peer");
  EXPECT_EQ(got->telegram, kCopyFailed);
  EXPECT_EQ(got->telegramError, "chat_id 222: Bad Request");
  EXPECT_EQ(got->printer, "kitchen");
  EXPECT_EQ(got->remote, "10.0.0.7:5000");
  EXPECT_NEAR(static_cast<double>(got->timeMs), static_cast<double>(nowMs()), 10'000.0);
  EXPECT_EQ(ListedIDs(again, {.status = Status::kPartial}), std::vector<std::string>{id});
  EXPECT_TRUE(again.TakeUnfinished().empty());

  Result<raster::RasterImagePtr> back = again.Image(id);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->Width, 576);
  EXPECT_EQ((*back)->Height, 300);
  EXPECT_EQ((*back)->Content, received);
  // Stored compactly: the frame, the header, a bit per 4-byte group, and
  // for each of the 100 rows with ink and the white row under it the one
  // group that differs from the row above.
  uintmax_t size = fs::file_size(fs::path(historyDir()) / Segments().at(0));
  EXPECT_EQ(size, 16u + 12u + 300u * 72u / 4u / 8u + 200u * 4u);
}

TEST_F(HistoryStore, StatusOfEveryKindOfOutcome) {
  struct Case {
    const char* name;
    Entry entry;
    Status want;
  };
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
      {"printer not reached",
       Entry{.kind = "receipt", .printer = "p", .done = true, .error = "refused", .unreached = true},
       Status::kUnreached},
      {"cut off, not taken up", Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 3, .pagesPrinted = 1,
                                      .interrupted = true},
       Status::kInterrupted},
      {"cut off, carried on", Entry{.kind = "receipt", .printer = "p", .done = true, .resumedAs = "1765912345678-001"},
       Status::kResumed},
      {"the carrying on runs",
       Entry{.route = "resume", .kind = "receipt", .printer = "p", .resumeOf = "1765912345678-000", .attempts = 2},
       Status::kPending},
      {"printing before its reply", Entry{.kind = "label01", .printer = "xp-236b", .awaitingReply = true},
       Status::kPending},
      {"telegram sent", Entry{.kind = "receipt", .chats = "1", .done = true}, Status::kPrinted},
      {"telegram failed", Entry{.kind = "receipt", .chats = "1", .done = true, .error = "x"}, Status::kFailed},
      {"labels failed", Entry{.kind = "label02", .printer = "xp-236b", .done = true, .error = "x"}, Status::kFailed},
      {"moved to its backup and printed there",
       Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 2, .pagesPrinted = 2, .movedTo = "b",
             .moveReason = "away"},
       Status::kPrinted},
      {"copy failure leaves the print printed",
       Entry{.kind = "receipt", .printer = "p", .done = true, .pages = 1, .pagesPrinted = 1, .telegram = "failed"},
       Status::kPrinted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.status(), c.want);
    EXPECT_EQ(ParseStatus(StatusName(c.want)), c.want);
    // The stored form keeps everything the status is made of.
    Result<Entry> back = DecodeEntry(EncodeEntry(c.entry));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->status(), c.want);
    EXPECT_EQ(EncodeEntry(*back), EncodeEntry(c.entry));
  }
  EXPECT_EQ(LabelKindOfRoute("tspl01"), kLabel01);
  EXPECT_EQ(LabelKindOfRoute("tspl02"), kLabel02);
  EXPECT_EQ(LabelKindOfRoute("epos"), "");
}

// A job printed before its reply is recorded as awaiting it; Replied writes
// the entry, its pages' outcomes with it, before it returns, so that the
// reply may go out: a kill right after finds the job replied.
TEST_F(HistoryStore, RepliedIsOnDiskWhenItReturns) {
  const fs::path frozen = dir_ / "frozen";
  std::string id;
  {
    Store& s = Open();
    Entry e = receipt("p");
    e.awaitingReply = true;
    e.attempts = 2;
    auto rec = s.Begin(e, image(4));
    printer::JobObserver o = rec->Observer();
    o.onPages(2);
    o.onPage(0, Error());
    rec->Replied();
    CopyFolder(frozen);  // as kill -9 leaves it
    id = rec->id();
  }
  store_.reset();
  fs::remove_all(historyDir());
  fs::copy(frozen, historyDir());
  std::vector<Unfinished> jobs = Open().TakeUnfinished();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].entry.id, id);
  EXPECT_FALSE(jobs[0].entry.awaitingReply);
  EXPECT_EQ(jobs[0].entry.pagesPrinted, 1);
  EXPECT_EQ(jobs[0].entry.attempts, 0);  // a confirmed page starts the count afresh
}

TEST_F(HistoryStore, LabelListsAreKeptAsJSONWithTheirProgram) {
  // Lists are kept compact, numbers as the till wrote them.
  Result<std::string> compact = json::Compact(R"( [ {"price": 2.5, "n": -3, "big": 1e300, "s": "牛<奶>"}, null ] tail)");
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, R"([{"price":2.5,"n":-3,"big":1e+300,"s":"牛\u003c奶\u003e"},null])");

  Store& s = Open();
  Entry e{.route = "tspl02", .kind = std::string(kLabel02), .printer = "xp-236b", .labels = *compact};
  const std::string program = std::string("SIZE 40 mm\r\nPRINT 1,1\r\n") + std::string(1, '\0') + "\xff";
  auto rec = s.BeginProgram(e, program);
  rec->Finish(Error::New("dial tcp 127.0.0.1:9: connect: connection refused"));
  Result<Entry> got = s.Get(rec->id());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->labels, e.labels);
  EXPECT_EQ(got->status(), Status::kFailed);
  EXPECT_EQ(s.Program(rec->id()).value_or(""), program);
  EXPECT_TRUE(s.Image(rec->id()).error().Is(ErrorKind::kNotFound));
}

TEST_F(HistoryStore, BoundsDropTheOldestFirst) {
  // What one 8-row receipt's record counts: payload frame, entry, row.
  Entry sized = receipt("p");
  sized.id = "1765912345678-000";
  sized.timeMs = nowMs();
  const int64_t entryBytes = static_cast<int64_t>(PackImage(*image(8)).size() + 16 + EncodeEntry(sized).size() + 64);
  struct Case {
    const char* name;
    Options options;
    int64_t oldMs;  // time of the first two entries, relative to now
    size_t wantKept;
  };
  const Case cases[] = {
      {"count", {.maxEntries = 3}, 0, 3},
      {"bytes", {.maxBytes = 2 * entryBytes + entryBytes / 2}, 0, 2},
      {"age", {.maxAge = std::chrono::hours(24)}, -2 * kDay, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    fs::remove_all(historyDir());
    Store& s = Open(c.options);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      Entry e = receipt("p");
      if (i < 2 && c.oldMs != 0) e.timeMs = nowMs() + c.oldMs;
      ids.push_back(Record(s, e));
    }
    std::vector<std::string> want(ids.rbegin(), ids.rbegin() + static_cast<ptrdiff_t>(c.wantKept));
    EXPECT_EQ(ListedIDs(s), want);
    EXPECT_TRUE(s.Get(ids.front()).error().Is(ErrorKind::kNotFound));
    // The same after a restart: the records went, not only their listing.
    EXPECT_EQ(ListedIDs(Open(c.options)), want);
  }
}

TEST_F(HistoryStore, SegmentsOfDroppedEntriesAreDeleted) {
  // Small segments: the bound is 1 MiB, segments 64 KiB, a receipt 7 KiB.
  Store& s = Open({.maxEntries = 10, .maxBytes = 1024 * 1024});
  for (int i = 0; i < 200; ++i) Record(s, receipt("p"), 100);
  s.Flush();
  EXPECT_EQ(ListedIDs(s, {.limit = 200}).size(), 10u);
  // Ten receipts span two or three segments; the older ones are gone.
  EXPECT_LE(Segments().size(), 3u);
  for (const Entry& e : Decoded(s.List({}))) EXPECT_TRUE(s.Image(e.id).has_value()) << e.id;
}

// A job that let go of its image while it waits keeps its record, and the
// segment holding the image, from the bounds until it has read it back.
TEST_F(HistoryStore, KeptImageOutlastsTheBoundsUntilReadBack) {
  // Segments of 64 KiB; each receipt's payload about 15 KiB.
  Store& s = Open({.maxEntries = 2, .maxBytes = 1024 * 1024});
  const raster::RasterImagePtr img = noise(200);
  auto dropped = s.Begin(receipt("p"), image(8));
  auto waiting = s.Begin(receipt("p"), img);
  ASSERT_TRUE(waiting->KeepImage());
  for (int i = 0; i < 40; ++i) Record(s, receipt("p"), 200);
  s.Flush();
  // The record dropped before it was kept has nothing to read back.
  EXPECT_FALSE(dropped->KeepImage());
  EXPECT_TRUE(dropped->TakeImage().error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(ListedIDs(s, {.limit = 100}).size(), 41u);
  Result<raster::RasterImagePtr> back = waiting->TakeImage();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->Width, img->Width);
  EXPECT_EQ((*back)->Height, img->Height);
  EXPECT_TRUE((*back)->Content == img->Content);
  // Read back, the record is the bounds' again, and so are the ones after it.
  Record(s, receipt("p"));
  s.Flush();
  EXPECT_EQ(ListedIDs(s, {.limit = 100}).size(), 2u);
  EXPECT_LE(Segments().size(), 2u);

  // A recording that ends without reading its image back lets it go too.
  auto gone = s.Begin(receipt("p"), image(8));
  ASSERT_TRUE(gone->KeepImage());
  for (int i = 0; i < 3; ++i) Record(s, receipt("p"));
  EXPECT_EQ(ListedIDs(s).size(), 4u);
  gone.reset();
  Record(s, receipt("p"));
  EXPECT_EQ(ListedIDs(s).size(), 2u);

  // With recording off there is no record to keep.
  Store& off = Open({.enabled = false});
  EXPECT_FALSE(off.Begin(receipt("p"), image(8))->KeepImage());
}

TEST_F(HistoryStore, EntryLargerThanTheByteBoundIsLeftOutAndEvictsNothing) {
  Store& s = Open({.maxBytes = 64 * 1024});
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(Record(s, receipt("p")));
  // 2000 rows of noise: about 150 KiB stored, more than the whole bound.
  auto big = s.Begin(receipt("p"), noise(2000));
  EXPECT_FALSE(big->active());
  big->Observer().onPages(1);
  big->Finish(Error());
  big.reset();
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{kept[2], kept[1], kept[0]}));
  EXPECT_EQ(LogCount("WARN: history entry not recorded: id="), 1u);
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
  Store& s = Open({.maxEntries = 2});
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{ids[3], ids[2]}));
}

TEST_F(HistoryStore, JobsThatHadNotEndedAreFoundAtTheNextStart) {
  std::string done, cutOff, labels;
  {
    Store& s = Open();
    done = Record(s, receipt("a"));
    auto rec = s.Begin(receipt("b"), image(4));
    printer::JobObserver o = rec->Observer();
    o.onPages(3);
    o.onPage(0, Error());
    o.onPage(1, Error::New("gone"));
    cutOff = rec->id();
    auto list = s.BeginProgram(Entry{.route = "tspl01", .kind = std::string(kLabel01), .printer = "xp-236b"}, "PRINT 1\r\n");
    labels = list->id();
    // The store closes with the jobs still running, as at a stop.
  }
  Store& s = Open();
  std::vector<Unfinished> jobs = s.TakeUnfinished();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].entry.id, cutOff);
  EXPECT_EQ(jobs[0].entry.pages, 3);
  EXPECT_EQ(jobs[0].entry.pagesDone(), 2);  // a job taken up again starts at page 3
  EXPECT_NEAR(static_cast<double>(jobs[0].activeMs), static_cast<double>(nowMs()), 10'000.0);
  EXPECT_TRUE(s.Image(cutOff).has_value());
  EXPECT_EQ(jobs[1].entry.id, labels);
  EXPECT_EQ(s.Program(labels).value_or(""), "PRINT 1\r\n");
  EXPECT_TRUE(s.TakeUnfinished().empty());  // handed out once

  // Marked as carried on, it is not found again.
  jobs[0].entry.done = true;
  jobs[0].entry.resumedAs = Record(s, receipt("b"));
  ASSERT_TRUE(s.Rewrite(jobs[0].entry).ok());
  Store& again = Open();
  ASSERT_EQ(again.TakeUnfinished().size(), 1u);
  EXPECT_EQ(again.Get(cutOff)->status(), Status::kResumed);
  // New ids still sort after the old ones.
  EXPECT_GT(Record(again, receipt("d")), jobs[0].entry.resumedAs);
}

// A process killed while writing leaves the last write cut anywhere: the
// records before it are all there, and the cut one is either missing,
// whole, or skipped with one log line; the start never fails.
TEST_F(HistoryStore, RecordCutAtEveryByteOfItsLastWriteNeverStopsTheStart) {
  std::string first, last;
  fs::path frozen = dir_ / "frozen";
  int64_t walBefore = 0, segmentBefore = 0;
  {
    Store& s = Open();
    first = Record(s, receipt("a"), 4);
    s.Flush();
    walBefore = static_cast<int64_t>(fs::file_size(fs::path(historyDir()) / "jobs.db-wal"));
    segmentBefore = static_cast<int64_t>(fs::file_size(fs::path(historyDir()) / Segments().back()));
    auto rec = s.Begin(receipt("b"), image(6));  // the last write: its payload, then its record
    last = rec->id();
    CopyFolder(frozen);  // as kill -9 leaves it, before the store closes
  }
  const std::string segment = Segments().back();
  const int64_t walAfter = static_cast<int64_t>(fs::file_size(frozen / "jobs.db-wal"));
  const int64_t segmentAfter = static_cast<int64_t>(fs::file_size(frozen / segment));
  ASSERT_GT(walAfter, walBefore);
  ASSERT_GT(segmentAfter, segmentBefore);
  struct Cut {
    std::string file;
    int64_t from, to;
  };
  // The database's log is cut within its last commit (every byte of the
  // frame headers, every 61st in the pages); the payload at every byte.
  const Cut cuts[] = {{"jobs.db-wal", walBefore, walAfter}, {segment, segmentBefore, segmentAfter}};
  size_t found = 0, skipped = 0, missing = 0;
  for (const Cut& cut : cuts) {
    for (int64_t at = cut.from; at <= cut.to; ++at) {
      const int64_t inFrame = (at - 32) % (4096 + 24);
      if (cut.file == "jobs.db-wal" && inFrame > 24 && at % 61 != 0) continue;
      SCOPED_TRACE(cut.file + " cut at " + std::to_string(at));
      store_.reset();
      fs::remove_all(historyDir());
      fs::copy(frozen, historyDir());
      fs::resize_file(fs::path(historyDir()) / cut.file, static_cast<uintmax_t>(at));
      Store& s = Open();
      ASSERT_TRUE(s.Get(first).has_value());
      ASSERT_TRUE(s.Image(first).has_value());
      std::vector<Unfinished> jobs = s.TakeUnfinished();
      if (jobs.empty()) {
        ++missing;
        EXPECT_TRUE(s.Get(last).error().Is(ErrorKind::kNotFound));
        continue;
      }
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].entry.id, last);
      Result<raster::RasterImagePtr> img = s.Image(last);
      if (img) {
        ++found;
        EXPECT_EQ((*img)->Content, image(6)->Content);
      } else {
        ++skipped;
        EXPECT_TRUE(img.error().Is(ErrorKind::kInvalid)) << img.error().message();
      }
      // New records go on after the cut.
      EXPECT_TRUE(s.Image(Record(s, receipt("c"), 4)).has_value());
    }
  }
  EXPECT_GT(missing, 0u);
  EXPECT_GT(skipped, 0u);
  EXPECT_GT(found, 0u);
}

// The folder of earlier versions: one "<id>.entry" file per entry, a
// header ("VRH1", the JSON's length), the entry's JSON and its image.
TEST_F(HistoryStore, EntryFilesOfEarlierVersionsAreMovedIntoTheRecords) {
  fs::create_directories(historyDir());
  auto oldFile = [&](const Entry& e, std::string_view image) {
    const std::string json = EncodeEntry(e);
    std::string head = "VRH1";
    for (int i = 0; i < 4; ++i) head += static_cast<char>((json.size() >> (8 * i)) & 0xFF);
    std::ofstream(fs::path(historyDir()) / (e.id + ".entry"), std::ios::binary) << head << json << image;
  };
  Entry printed = receipt("kitchen");
  printed.id = "1765912345678-000";
  printed.timeMs = nowMs() - 1000;
  printed.done = true;
  printed.pages = printed.pagesPrinted = 1;
  Entry cutOff = receipt("bar");
  cutOff.id = "1765912345678-001";
  cutOff.timeMs = nowMs() - 500;
  oldFile(printed, PackImage(*image(5)));
  oldFile(cutOff, PackImage(*image(3)));
  std::ofstream(fs::path(historyDir()) / "1765912345678-002.entry") << "VRB1";
  std::ofstream(fs::path(historyDir()) / ".1765912345678-003.entry.77.0.tmp") << "VRH1";

  Store& s = Open();
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{cutOff.id, printed.id}));
  EXPECT_EQ(s.Get(printed.id)->status(), Status::kPrinted);
  EXPECT_EQ(s.Get(cutOff.id)->status(), Status::kInterrupted);  // too old to take up
  EXPECT_TRUE(s.TakeUnfinished().empty());
  ASSERT_TRUE(s.Image(printed.id).has_value());
  EXPECT_EQ((*s.Image(printed.id))->Content, image(5)->Content);
  EXPECT_EQ(LogCount("INFO: history entries moved into the job records: dir=" + historyDir() + " moved=2 unreadable=1"),
            1u);
  for (const auto& f : fs::directory_iterator(historyDir())) {
    EXPECT_FALSE(f.path().string().ends_with(".entry") || f.path().string().ends_with(".tmp")) << f.path();
  }
  // New ids sort after the moved ones.
  EXPECT_GT(Record(s, receipt("kitchen")), cutOff.id);
}

// A store written before the layout had a version: its records open, the
// kind column is filled from them, their entries gain the keys added since
// (listings send entries as stored), a damaged entry does not stop the
// migration, and a layout newer than this program's is left as it is.
TEST_F(HistoryStore, RecordsOfEarlierLayoutsAreMigratedAndNewerOnesLeftAlone) {
  fs::create_directories(historyDir());
  const std::string dbPath = historyDir() + "/jobs.db";
  Entry labels{.route = "tspl01", .kind = std::string(kLabel01), .printer = "xp-236b", .remote = "10.0.0.7:5000"};
  labels.id = IDText((nowMs() - 2000) * 1000);
  labels.timeMs = nowMs() - 2000;
  labels.done = true;
  labels.labels = R"([{"name":"tea"}])";
  Entry cutOff = receipt("kitchen");
  cutOff.id = IDText((nowMs() - 1000) * 1000);
  cutOff.timeMs = nowMs() - 1000;
  // The keys the first layout's entries lack come last.
  const std::string addedKeys = R"(,"awaiting_reply":false,"attempts":0,"moved_to":"","move_reason":"")";
  auto firstLayout = [&](const Entry& e) {
    std::string text = EncodeEntry(e);
    EXPECT_TRUE(text.ends_with(addedKeys + "}")) << text;
    return text.erase(text.size() - addedKeys.size() - 1, addedKeys.size());
  };
  const int64_t damagedKey = (nowMs() - 1500) * 1000;
  {
    auto db = sqlite::Db::Open(dbPath);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE jobs(id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, active_ms INTEGER "
                            "NOT NULL, printer TEXT NOT NULL, status INTEGER NOT NULL, done INTEGER NOT NULL, bytes "
                            "INTEGER NOT NULL, payload INTEGER NOT NULL, segment INTEGER NOT NULL, offset INTEGER "
                            "NOT NULL, length INTEGER NOT NULL, entry TEXT NOT NULL)")
                    .ok());
    for (const Entry* e : {&labels, &cutOff}) {
      auto insert = (*db)->Prepare("INSERT INTO jobs VALUES (?, ?, ?, ?, 0, ?, 100, 0, 0, 0, 0, ?)");
      ASSERT_TRUE(insert.has_value());
      ASSERT_TRUE((*insert)
                      ->Bind(1, *IDKey(e->id))
                      .Bind(2, e->timeMs)
                      .Bind(3, e->timeMs)
                      .Bind(4, e->printer)
                      .Bind(5, e->done ? 1 : 0)
                      .Bind(6, e == &cutOff ? firstLayout(*e) : EncodeEntry(*e))
                      .Run()
                      .ok());
    }
    ASSERT_TRUE((*db)->Exec("INSERT INTO jobs VALUES (" + std::to_string(damagedKey) +
                            R"(, 0, 0, 'kitchen', 0, 1, 100, 0, 0, 0, 0, '{"id":'))")
                    .ok());
  }
  auto column = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto db = sqlite::Db::Open(dbPath);
    auto stmt = (*db)->Prepare(sql);
    while (stmt && (*stmt)->Step().value_or(false)) out.emplace_back((*stmt)->Text(0));
    return out;
  };

  Store& s = Open();
  EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{cutOff.id, labels.id}));
  EXPECT_EQ(s.Get(labels.id)->labels, labels.labels);
  std::vector<Unfinished> unfinished = s.TakeUnfinished();
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].entry.id, cutOff.id);
  std::string id = Record(s, receipt("bar"));
  store_.reset();
  EXPECT_EQ(column("PRAGMA user_version"), std::vector<std::string>{std::to_string(kSchemaVersion)});
  EXPECT_EQ(column("SELECT kind FROM jobs ORDER BY id"),
            (std::vector<std::string>{std::string(kLabel01), "", std::string(kReceipt), std::string(kReceipt)}));

  // A later version's layout: not written to, not moved aside.
  column("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  Store& newer = Open();
  EXPECT_EQ(LogCount("newer than this program's " + std::to_string(kSchemaVersion)), 1u);
  EXPECT_TRUE(newer.List({}).entries.empty());
  newer.Begin(receipt("bar"))->Finish(Error());
  store_.reset();
  EXPECT_EQ(column("SELECT count(*) FROM jobs"), std::vector<std::string>{"4"});
  EXPECT_EQ(column("PRAGMA user_version"), std::vector<std::string>{std::to_string(kSchemaVersion + 1)});
}

TEST_F(HistoryStore, DamagedDatabaseIsMovedAsideAndRecordingStartsAfresh) {
  fs::create_directories(historyDir());
  std::ofstream(fs::path(historyDir()) / "jobs.db") << std::string(8192, 'x');
  Store& s = Open();
  EXPECT_EQ(LogCount("WARN: history database damaged, moved aside: path=" + historyDir() + "/jobs.db.damaged-"), 1u);
  std::string id = Record(s, receipt("p"));
  EXPECT_EQ(ListedIDs(s), std::vector<std::string>{id});
}

TEST_F(HistoryStore, ListingFiltersAndPages) {
  Store& s = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto rec = s.Begin(receipt(i % 2 == 0 ? "kitchen" : "bar"), image(4));
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, i % 3 == 0 ? Error::New("gone") : Error());
    rec->Finish(Error());
    ids.push_back(rec->id());
  }
  auto page1 = s.List({.printer = "kitchen", .limit = 2});
  EXPECT_EQ(page1.printers, (std::vector<std::string>{"bar", "kitchen"}));
  ASSERT_EQ(page1.entries.size(), 2u);
  EXPECT_EQ(Decoded(page1)[0].id, ids[4]);
  EXPECT_EQ(Decoded(page1)[1].id, ids[2]);
  EXPECT_EQ(page1.next, ids[2]);
  auto page2 = s.List({.printer = "kitchen", .before = page1.next, .limit = 2});
  ASSERT_EQ(page2.entries.size(), 1u);
  EXPECT_EQ(Decoded(page2)[0].id, ids[0]);
  EXPECT_EQ(page2.next, "");
  EXPECT_EQ(ListedIDs(s, {.status = Status::kFailed}), (std::vector<std::string>{ids[3], ids[0]}));
  EXPECT_EQ(ListedIDs(s, {.printer = "bar", .status = Status::kPrinted}), (std::vector<std::string>{ids[5], ids[1]}));
  EXPECT_EQ(ListedIDs(s, {.printer = "nobody"}), std::vector<std::string>{});
}

TEST_F(HistoryStore, ListingWithoutWaitingShowsEveryReportedChangeOrNothing) {
  // TryList answers at once: with the listing List would give, or with
  // nothing while a change is still queued for the store's thread, never
  // with a job that looks unfinished after its end was reported.
  Store& s = Open();
  for (int i = 0; i < 200; ++i) {
    auto rec = s.Begin(receipt("kitchen"), image(4));
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, Error());
    rec->Finish(Error());
    std::optional<Listing> now = s.TryList({.limit = 1});
    if (!now) continue;
    std::vector<Entry> entries = Decoded(*now);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, rec->id());
    EXPECT_EQ(entries[0].status(), Status::kPrinted) << "listed before its end was written";
  }
  // Once everything is written the store is idle, and both list the same.
  s.Flush();
  std::optional<Listing> idle;
  for (int i = 0; i < 100 && !idle; ++i) {
    idle = s.TryList({.printer = "kitchen", .limit = 3});
    if (!idle) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(idle.has_value());
  Listing waited = s.List({.printer = "kitchen", .limit = 3});
  EXPECT_EQ(idle->entries, waited.entries);
  EXPECT_EQ(idle->next, waited.next);
  EXPECT_EQ(idle->printers, waited.printers);
}

TEST_F(HistoryStore, OnlyWellFormedIDsAreLookedUp) {
  Store& s = Open();
  std::string id = Record(s, receipt("p"));
  for (std::string_view bad : {"../secret", "..%2Fsecret", "", "1765912345678_000", "176591234567a-000",
                               "1765912345678-0000", "/etc/passwd", "1765912345678-999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(IsValidID(bad), bad == "1765912345678-999");
    EXPECT_TRUE(s.Get(bad).error().Is(ErrorKind::kNotFound));
    EXPECT_TRUE(s.Image(bad).error().Is(ErrorKind::kNotFound));
  }
  EXPECT_TRUE(IsValidID(id));
  EXPECT_EQ(IDText(*IDKey(id)), id);
}

TEST_F(HistoryStore, OffRecordsNothing) {
  Store& s = Open({.enabled = false});
  EXPECT_FALSE(s.Enabled());
  auto rec = s.Begin(receipt("p"), image(4));
  EXPECT_FALSE(rec->active());
  rec->Observer();
  rec->Finish(Error());
  EXPECT_FALSE(fs::exists(historyDir()));
  EXPECT_TRUE(s.List({}).entries.empty());
}

TEST_F(HistoryStore, UnwritableFolderIsLoggedOnceAndRecordingResumes) {
  // A file where the folder should be: nothing can be created in it, also
  // for root, who writes into read-only folders.
  std::ofstream(historyDir()) << "not a folder";
  Store& s = Open();
  for (int i = 0; i < 3; ++i) {
    auto rec = s.Begin(receipt("p"), image(4));
    EXPECT_FALSE(rec->active());
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, Error());
    rec->Finish(Error());  // the job goes on as if nothing happened
  }
  EXPECT_EQ(LogCount("WARN: history write failed: dir=" + historyDir()), 1u);
  EXPECT_TRUE(s.List({}).entries.empty());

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
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"defaults", {}, {}, {}},
      {"off", {{"VARNEL_HISTORY", "OFF"}}, {.enabled = false}, {}},
      {"bounds",
       {{"VARNEL_HISTORY_MAX_ENTRIES", "50"}, {"VARNEL_HISTORY_MAX_MB", "3"}, {"VARNEL_HISTORY_MAX_DAYS", "7"}},
       {.maxEntries = 50, .maxBytes = 3 * 1024 * 1024, .maxAge = std::chrono::hours(24 * 7)},
       {}},
      {"unusable values keep the defaults",
       {{"VARNEL_HISTORY", "maybe"},
        {"VARNEL_HISTORY_MAX_ENTRIES", "0"},
        {"VARNEL_HISTORY_MAX_MB", "12MB"},
        {"VARNEL_HISTORY_MAX_DAYS", "99999999999999999999"}},
       {},
       {"history: ignoring VARNEL_HISTORY=maybe: not on or off",
        "history: ignoring VARNEL_HISTORY_MAX_ENTRIES=0: not a whole number from 1 to 10000000",
        "history: ignoring VARNEL_HISTORY_MAX_MB=12MB: not a whole number from 1 to 16777216",
        "history: ignoring VARNEL_HISTORY_MAX_DAYS=99999999999999999999: not a whole number from 1 to 36500"}},
  };
  const char* names[] = {"VARNEL_HISTORY", "VARNEL_HISTORY_MAX_ENTRIES", "VARNEL_HISTORY_MAX_MB",
                         "VARNEL_HISTORY_MAX_DAYS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<testsupport::ScopedEnv> env;
    for (const char* n : names) {
      auto set = std::find_if(c.env.begin(), c.env.end(), [&](const auto& e) { return std::string_view(e.first) == n; });
      env.emplace_back(n, set == c.env.end() ? std::nullopt : std::optional<std::string>(set->second));
    }
    std::vector<std::string> warnings;
    Options got = OptionsFromEnv(warnings);
    EXPECT_EQ(got.enabled, c.want.enabled);
    EXPECT_EQ(got.maxEntries, c.want.maxEntries);
    EXPECT_EQ(got.maxBytes, c.want.maxBytes);
    EXPECT_EQ(got.maxAge, c.want.maxAge);
    EXPECT_EQ(warnings, c.warnings);
  }
  EXPECT_EQ(DirFor("config.json"), "history");
  EXPECT_EQ(DirFor("/srv/varnel/config.json"), "/srv/varnel/history");
}

TEST_F(HistoryStore, ConcurrentJobsAndReadersKeepTheRecordsWhole) {
  Store& s = Open({.maxEntries = 20});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 15; ++i) {
        auto rec = s.Begin(Entry{.route = "epos", .kind = "receipt", .printer = "p"}, image(16));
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
  threads.emplace_back([&s] {
    for (int i = 0; i < 30; ++i) (void)s.List({.limit = 5});
  });
  for (auto& t : threads) t.join();
  auto all = s.List({.limit = 200});
  ASSERT_EQ(all.entries.size(), 20u);
  for (const Entry& e : Decoded(all)) {
    EXPECT_EQ(e.status(), Status::kPrinted);
    EXPECT_EQ(e.telegram, kCopySent);
    EXPECT_TRUE(s.Image(e.id).has_value());
  }
}

// A folder mounted read-only in a mount namespace of this test process
// (root writes into folders without write permission, not onto read-only
// mounts), as a kill -9 leaves it (the database's log beside it) and as a
// stop leaves it (none). Its records are opened read-only: the jobs of the
// last run are found, listed and read, nothing is written; once the folder
// can be written the jobs are found again as they were. Needs the right to
// mount.
TEST_F(HistoryStore, FolderThatCannotBeWrittenIsOpenedReadOnly) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no right to make a mount namespace here";
  }
  const fs::path frozen = dir_ / "frozen";
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    store_.reset();
    fs::remove_all(historyDir());
    std::string done, running;
    {
      Store& s = Open();
      done = Record(s, receipt("a"));
      auto rec = s.Begin(receipt("b"), image(6));
      rec->Observer().onPages(2);
      rec->Observer().onPage(0, Error());
      running = rec->id();
      s.Flush();
      if (killed) CopyFolder(frozen);
      store_.reset();  // a stop with the job running
    }
    if (killed) {
      fs::remove_all(historyDir());
      fs::copy(frozen, historyDir());
    }
    ASSERT_EQ(fs::exists(fs::path(historyDir()) / "jobs.db-wal") &&
                  fs::file_size(fs::path(historyDir()) / "jobs.db-wal") > 0,
              killed);
    ASSERT_EQ(::mount(historyDir().c_str(), historyDir().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, historyDir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const size_t failedBefore = LogCount("WARN: history write failed: dir=" + historyDir());
    const size_t readOnlyBefore =
        LogCount("WARN: history opened read-only: dir=" + historyDir() + " unfinished=1 (its jobs are listed");

    Store& s = Open();
    EXPECT_TRUE(s.ReadOnly());
    std::vector<Unfinished> jobs = s.TakeUnfinished();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].entry.id, running);
    EXPECT_EQ(jobs[0].entry.pagesPrinted, 1);
    EXPECT_EQ(ListedIDs(s), (std::vector<std::string>{running, done}));
    Result<raster::RasterImagePtr> img = s.Image(running);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ((*img)->Content, image(6)->Content);
    EXPECT_FALSE(s.Begin(receipt("c"), image(4))->active());
    jobs[0].entry.done = true;
    EXPECT_FALSE(s.Rewrite(jobs[0].entry).ok());
    EXPECT_EQ(LogCount("WARN: history write failed: dir=" + historyDir()), failedBefore + 1);
    EXPECT_EQ(LogCount("WARN: history opened read-only: dir=" + historyDir() + " unfinished=1 (its jobs are listed"),
              readOnlyBefore + 1);
    store_.reset();
    ASSERT_EQ(::umount(historyDir().c_str()), 0);

    Store& writable = Open();
    EXPECT_FALSE(writable.ReadOnly());
    jobs = writable.TakeUnfinished();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].entry.id, running);
    EXPECT_EQ(ListedIDs(writable), (std::vector<std::string>{running, done}));
  }
}

// A folder on a small tmpfs in a mount namespace of this test process: the
// disk fills up while jobs are recorded. Needs the right to mount.
TEST_F(HistoryStore, FullDiskNeverStopsAJob) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no right to make a mount namespace here";
  }
  fs::create_directories(historyDir());
  ASSERT_EQ(::mount("tmpfs", historyDir().c_str(), "tmpfs", 0, "size=256k"), 0);
  Store& s = Open({.maxBytes = int64_t{1} << 30});
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto rec = s.Begin(receipt("p"), noise(400));  // 29 KiB of image each
    rec->Observer().onPages(1);
    rec->Observer().onPage(0, Error());
    rec->Finish(Error());
    if (rec->active()) ids.push_back(rec->id());
  }
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LT(ids.size(), 12u);
  EXPECT_EQ(LogCount("WARN: history write failed"), 1u);
  for (const std::string& id : ids) EXPECT_TRUE(s.Image(id).has_value()) << id;
  store_.reset();
  ::umount(historyDir().c_str());
}

}  // namespace
}  // namespace varnel::history
