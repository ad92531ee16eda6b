// The payloads of recorded jobs (a receipt's packed image, a label
// program), appended to segment files "payload-<n>.log" beside the job
// records. Each payload is one frame: a CRC-32 of the rest (32-bit little
// endian), the payload's length (32-bit), the job's key (64-bit), then the
// bytes. A frame cut short or damaged reads as kInvalid, never as another
// payload. A new segment starts once one has grown past its size, and
// segments are deleted whole once no job refers to them.
//
// Thread safety: Open, Close, Append and DropBefore are called under the
// owner's lock; Read, Sync, StartWriteback and RemoveDropped may run on any thread beside
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/append_file.h"
#include "base/error.h"

namespace varnel::history {

// Where a payload lies; length 0 for a job without one.
struct PayloadRef {
  int64_t segment = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

class PayloadLog {
 public:
  // Finds the segments in `dir` (which must exist); new payloads go to a
  // segment after the newest one. Segments grow to about `segmentBytes`.
  Error Open(const std::string& dir, int64_t segmentBytes);
  // Flushes and closes the segment being written, and deletes the dropped
  // segments' files.
  void Close();

  // Appends the payload of job `key`, the parts joined, with one write
  // call. The frame is in
  // the file (the process may die, the machine not) once this returns.
  Result<PayloadRef> Append(int64_t key, std::span<const std::string_view> parts);
  // The payload of job `key` at `ref`, checked against its frame.
  Result<std::string> Read(int64_t key, const PayloadRef& ref) const;
  // Lets go of every segment before `segment`, except the one being
  // written; RemoveDropped deletes their files.
  void DropBefore(int64_t segment);
  // Deletes the files of the segments dropped so far. Deleting a segment of
  // many megabytes can take tens of milliseconds, so the owner runs this
  // without its lock, where it holds up no new record.
  void RemoveDropped();
  // Flushes to disk every segment appended to since the last Sync.
  Error Sync();
  // Starts writing those segments to disk without waiting, so that the
  // next Sync, and the appends beside it, wait little.
  void StartWriteback();

  // Bytes a payload of `length` takes with its frame.
  static int64_t FrameBytes(int64_t length);

 private:
  std::string path(int64_t segment) const;

  std::string dir_;
  int64_t segmentBytes_ = 0;
  std::vector<int64_t> segments_;  // oldest first, the one being written last
  int64_t newest_ = 0;  // the highest number since Open: a dropped one waiting for deletion is never reused
  std::shared_ptr<file::AppendFile> current_;
  std::mutex syncMu_;  // guards unsynced_
  std::vector<std::shared_ptr<file::AppendFile>> unsynced_;
  std::mutex dropMu_;  // guards dropped_
  std::vector<std::string> dropped_;  // files of dropped segments, not yet deleted
};

}  // namespace varnel::history
