/*
 * PayloadLog appends job payloads as frames to numbered segment files in one directory. A frame is
 * a 4-byte CRC, a 4-byte length and an 8-byte key (little-endian), then the payload. Open lists
 * the existing segments. Append writes into the current segment and returns a PayloadRef, which
 * Read uses to fetch the frame and check its length, key and CRC. DropBefore queues old segments
 * and RemoveDropped deletes them. Sync flushes the files appended since the last Sync, and
 * StartWriteback starts that on the same files; syncMu_ and dropMu_ guard the two lists these
 * calls share.
 */
#include "history/history_log.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <isa-l/crc.h>

namespace varnel::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSegmentPrefix = "payload-";
constexpr std::string_view kSegmentSuffix = ".log";
// CRC, length and key: 4 + 4 + 8 bytes.
constexpr size_t kFrameHeader = 16;
// A payload must stay below this, well within the 4-byte length field.
constexpr int64_t kMaxPayload = int64_t{1} << 31;

// Lowest byte first; getLE reads the same order back.
void putLE(char* out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t getLE(const char* in, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

// CRC-32 (IEEE, reflected, as zlib and gzip compute it) of the frame after
// its CRC field. ISA-L's folds with carry-less multiplies where the
// processor has them, some ten times faster than zlib's tables on a
// receipt-sized payload; the values are the same.
uint32_t crcOf(std::string_view head, std::span<const std::string_view> parts) {
  // Seeded with 0 and fed piece by piece, so it equals one pass over the header fields and the
  // payload laid end to end.
  uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(head.data()), head.size());
  for (std::string_view p : parts) {
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  }
  return crc;
}

Error damaged(int64_t key, std::string_view why) {
  return Error::New(ErrorKind::kInvalid, fmt::format("payload of job {}: {}", key, why));
}

}  // namespace

int64_t PayloadLog::FrameBytes(int64_t length) { return static_cast<int64_t>(kFrameHeader) + length; }

std::string PayloadLog::path(int64_t segment) const {
  // Segment 12 in "d" is "d/payload-00000012.log".
  return fmt::format("{}/{}{:08}{}", dir_, kSegmentPrefix, segment, kSegmentSuffix);
}

Error PayloadLog::Open(const std::string& dir, int64_t segmentBytes) {
  // Flushes and releases any log that was open before, so the lists below start over.
  Close();
  dir_ = dir;
  segmentBytes_ = segmentBytes;
  segments_.clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view n = name;
    if (!n.starts_with(kSegmentPrefix) || !n.ends_with(kSegmentSuffix)) continue;
    n = n.substr(kSegmentPrefix.size(), n.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
    int64_t number = 0;
    auto [last, err] = std::from_chars(n.data(), n.data() + n.size(), number);
    // Only names whose whole middle parses as a positive number count: "payload-00000003.log"
    // gives 3, "payload-x.log" is skipped.
    if (err == std::errc() && last == n.data() + n.size() && number > 0) segments_.push_back(number);
  }
  if (ec) return Error::New(fmt::format("read {}: {}", dir, ec.message()));
  std::sort(segments_.begin(), segments_.end());
  // With no segments, the first Append creates segment 1.
  newest_ = segments_.empty() ? 0 : segments_.back();
  return Error();
}

void PayloadLog::Close() {
  (void)Sync();  // a failure shows at the next start as damaged payloads
  current_.reset();
  RemoveDropped();
}

Result<PayloadRef> PayloadLog::Append(int64_t key, std::span<const std::string_view> parts) {
  size_t length = 0;
  for (std::string_view p : parts) length += p.size();
  if (static_cast<int64_t>(length) >= kMaxPayload) return Fail(Error::New(ErrorKind::kInvalid, "payload too large"));
  // The size is checked before the write, so a segment can pass segmentBytes by up to one frame.
  if (!current_ || current_->Size() >= segmentBytes_) {
    // Earlier segments are never appended to again: a frame cut off by a
    // crash stays at their end and is skipped.
    const int64_t next = newest_ + 1;
    Result<std::unique_ptr<file::AppendFile>> f = file::AppendFile::Open(path(next));
    if (!f) return Fail(f.error());
    current_ = std::move(*f);
    segments_.push_back(next);
    newest_ = next;
  }
  char head[kFrameHeader];
  // The CRC field is filled last because it covers bytes 4 to 15 of the header and the payload.
  putLE(head + 4, length, 4);
  putLE(head + 8, static_cast<uint64_t>(key), 8);
  putLE(head, crcOf(std::string_view(head + 4, kFrameHeader - 4), parts), 4);
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 1);
  all.emplace_back(head, kFrameHeader);
  all.insert(all.end(), parts.begin(), parts.end());
  // Read uses this offset as the start of the frame, header included.
  Result<int64_t> at = current_->Append(all);
  if (!at) return Fail(at.error());
  {
    std::scoped_lock lock(syncMu_);
    // Each file is listed once, however many frames it got since the last Sync.
    if (std::find(unsynced_.begin(), unsynced_.end(), current_) == unsynced_.end()) unsynced_.push_back(current_);
  }
  // New segments are pushed at the back and the open one is never dropped, so back() is the
  // segment just written.
  return PayloadRef{segments_.back(), *at, static_cast<int64_t>(length)};
}

Result<std::string> PayloadLog::Read(int64_t key, const PayloadRef& ref) const {
  // A length of zero or less marks a job with no payload, reported as not found.
  if (ref.length <= 0) return Fail(Error::New(ErrorKind::kNotFound, fmt::format("job {} has no payload", key)));
  Result<std::string> frame = file::ReadAt(path(ref.segment), ref.offset, kFrameHeader + static_cast<size_t>(ref.length));
  if (!frame) {
    if (frame.error().Is(ErrorKind::kNotFound)) return Fail(damaged(key, "segment is gone"));
    return Fail(frame.error());
  }
  if (frame->size() < kFrameHeader + static_cast<size_t>(ref.length)) return Fail(damaged(key, "cut short"));
  std::string_view f = *frame;
  // The key is checked as well, so a ref that points at another job's frame fails instead of
  // returning that job's bytes.
  if (getLE(f.data() + 4, 4) != static_cast<uint64_t>(ref.length) || getLE(f.data() + 8, 8) != static_cast<uint64_t>(key)) {
    return Fail(damaged(key, "frame does not match"));
  }
  const std::string_view body[] = {f.substr(kFrameHeader)};
  if (getLE(f.data(), 4) != crcOf(f.substr(4, kFrameHeader - 4), body)) {
    return Fail(damaged(key, "checksum mismatch"));
  }
  frame->erase(0, kFrameHeader);
  return frame;
}

// Takes segments numbered below `segment` off the list. Their files are only queued here;
// RemoveDropped deletes them.
void PayloadLog::DropBefore(int64_t segment) {
  while (!segments_.empty() && segments_.front() < segment) {
    // The last segment stays while it is open for appends.
    if (current_ && segments_.front() == segments_.back()) break;
    {
      std::scoped_lock lock(dropMu_);
      dropped_.push_back(path(segments_.front()));
    }
    segments_.erase(segments_.begin());
  }
}

void PayloadLog::StartWriteback() {
  std::vector<std::shared_ptr<file::AppendFile>> files;
  {
    std::scoped_lock lock(syncMu_);
    // Copied, not swapped: the files stay listed, so the next Sync still flushes them.
    files = unsynced_;
  }
  for (const auto& f : files) f->StartWriteback();
}

void PayloadLog::RemoveDropped() {
  std::vector<std::string> files;
  {
    std::scoped_lock lock(dropMu_);
    // Swapped under the lock, then removed outside it; a file that cannot be removed is skipped
    // without an error.
    files.swap(dropped_);
  }
  std::error_code ec;
  for (const std::string& f : files) fs::remove(f, ec);
}

Error PayloadLog::Sync() {
  std::vector<std::shared_ptr<file::AppendFile>> files;
  {
    std::scoped_lock lock(syncMu_);
    // Files appended to after this swap go into a fresh list for the next Sync.
    files.swap(unsynced_);
  }
  std::vector<Error> errs;
  // Every file is synced even when an earlier one fails; the errors are joined into one.
  for (const auto& f : files) errs.push_back(f->Sync());
  return Error::Join(std::move(errs));
}

}  // namespace varnel::history
