/*
 * Writes each history entry as compact JSON and reads it back, derives the entry's status from its
 * flags, and converts job ids between text and a number. One table, kFields, pairs each JSON key
 * with a member pointer or a Special tag. appendField and readField each walk that table, so the
 * encoder and the decoder share one key order and one set of keys. "status" is written but never
 * read: a decoded entry gets it back from status(). An id is kept as the number milliseconds *
 * 1000 + sequence.
 */
#include "history/history_entry.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_writer.h"

namespace varnel::history {

namespace {

// The order in which ParseStatus tries the names; each Status appears exactly once.
constexpr Status kStatuses[] = {Status::kPending,   Status::kPrinted,     Status::kPartial, Status::kFailed,
                                Status::kUnreached, Status::kInterrupted, Status::kResumed};

constexpr size_t kMillisDigits = 13;
// 13 digits, the '-', then 3 digits of sequence: 17 characters.
constexpr size_t kIDLength = kMillisDigits + 4;
// Sequence numbers per millisecond, 0 to 999: the factor between an id's key and its two parts.
constexpr int64_t kSequences = 1000;

// The entry's keys in the order they are written. Plain members are read
// and written through their pointer; the others have their own code.
// Listings send stored entries as they stand: a key added here needs a
// migration (schema.cc) that adds it to the entries already stored.
enum class Special { kNone, kLabels, kStatus, kPagesLost };
using Member = std::variant<std::string Entry::*, int64_t Entry::*, bool Entry::*, Special>;
struct Field {
  std::string_view key;
  Member member;
};
// Both EncodeEntry and DecodeEntry walk this array from first to last, so its order is the order
// of keys in the output.
const Field kFields[] = {
    {"id", &Entry::id},
    {"time_ms", &Entry::timeMs},
    {"route", &Entry::route},
    {"kind", &Entry::kind},
    {"printer", &Entry::printer},
    {"chats", &Entry::chats},
    {"remote", &Entry::remote},
    {"reprint_of", &Entry::reprintOf},
    {"width", &Entry::width},
    {"height", &Entry::height},
    {"labels", Special::kLabels},
    {"status", Special::kStatus},
    {"done", &Entry::done},
    {"pages", &Entry::pages},
    {"pages_printed", &Entry::pagesPrinted},
    {"pages_lost", Special::kPagesLost},
    {"error", &Entry::error},
    {"telegram", &Entry::telegram},
    {"telegram_error", &Entry::telegramError},
    {"unreached", &Entry::unreached},
    {"interrupted", &Entry::interrupted},
    {"resume_of", &Entry::resumeOf},
    {"resumed_as", &Entry::resumedAs},
    {"awaiting_reply", &Entry::awaitingReply},
    {"attempts", &Entry::attempts},
    {"moved_to", &Entry::movedTo},
    {"move_reason", &Entry::moveReason},
};

// Adds one key and its value to `out`, which holds the opening brace and any earlier fields.
void appendField(std::string& out, const Entry& e, const Field& f) {
  auto key = [&] {
    // Only the opening brace written means this is the first key, which gets no comma; for "id",
    // out is "{" and no comma is added.
    if (out.size() > 1) out += ',';
    out += '"';
    out += f.key;
    out += "\":";
  };
  if (const auto* s = std::get_if<std::string Entry::*>(&f.member)) {
    key();
    json::AppendQuoted(out, e.*(*s));
  } else if (const auto* n = std::get_if<int64_t Entry::*>(&f.member)) {
    key();
    out += std::to_string(e.*(*n));
  } else if (const auto* b = std::get_if<bool Entry::*>(&f.member)) {
    key();
    out += e.*(*b) ? "true" : "false";
  } else {
    switch (std::get<Special>(f.member)) {
      case Special::kLabels:
        // The key is left out rather than written empty, and a decoded entry without it keeps
        // empty labels, so the entry comes back unchanged.
        if (e.labels.empty()) return;  // receipts have none
        key();
        // Pasted verbatim: labels already holds compact JSON, so it must be a valid JSON value or
        // the whole entry is not valid JSON.
        out += e.labels;
        break;
      case Special::kStatus:
        key();
        out += '"';
        out += StatusName(e.status());
        out += '"';
        break;
      case Special::kPagesLost:
        key();
        out += '[';
        for (size_t i = 0; i < e.pagesLost.size(); ++i) {
          // "{{" is fmt's literal brace; for the second loss on page 3 this writes
          // `,{"page":3,"error":` and the quoted error follows.
          out += fmt::format("{}{{\"page\":{},\"error\":", i == 0 ? "" : ",", e.pagesLost[i].page);
          json::AppendQuoted(out, e.pagesLost[i].error);
          out += '}';
        }
        out += ']';
        break;
      case Special::kNone: break;
    }
  }
}

// Plain members are left to json::ReadField. For special keys, a missing or null value leaves the
// entry's default.
Error readField(const boost::json::object& obj, Entry& e, const Field& f) {
  if (const auto* s = std::get_if<std::string Entry::*>(&f.member)) return json::ReadField(obj, f.key, e.*(*s));
  if (const auto* n = std::get_if<int64_t Entry::*>(&f.member)) return json::ReadField(obj, f.key, e.*(*n));
  if (const auto* b = std::get_if<bool Entry::*>(&f.member)) return json::ReadField(obj, f.key, e.*(*b));
  auto it = obj.find(f.key);
  if (it == obj.end() || it->value().is_null()) return Error();
  switch (std::get<Special>(f.member)) {
    // Any JSON type is kept, turned back into compact text.
    case Special::kLabels: json::AppendCompact(e.labels, it->value()); break;
    case Special::kPagesLost:
      if (!it->value().is_array()) return json::TypeError(it->value(), "field pages_lost", "[]history.PageLoss");
      for (const boost::json::value& v : it->value().get_array()) {
        if (!v.is_object()) return json::TypeError(v, "value", "history.PageLoss");
        PageLoss loss;
        // The first field that fails to read stops the whole decode with its error.
        if (Error err = json::ReadField(v.get_object(), "page", loss.page); !err.ok()) return err;
        if (Error err = json::ReadField(v.get_object(), "error", loss.error); !err.ok()) return err;
        e.pagesLost.push_back(std::move(loss));
      }
      break;
    // The status is derived from the other fields, so a stored value is ignored.
    case Special::kStatus:  // derived
    case Special::kNone: break;
  }
  return Error();
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kPending: return "pending";
    case Status::kPrinted: return "printed";
    case Status::kPartial: return "partial";
    case Status::kFailed: return "failed";
    case Status::kUnreached: return "unreached";
    case Status::kInterrupted: return "interrupted";
    case Status::kResumed: return "resumed";
  }
  // Reached only for a value outside the enum.
  return "pending";
}

// An exact, case-sensitive match against the seven names; an unknown name gives nullopt.
std::optional<Status> ParseStatus(std::string_view name) {
  for (Status s : kStatuses) {
    if (StatusName(s) == name) return s;
  }
  return std::nullopt;
}

bool IsLabelKind(std::string_view kind) {
  return std::any_of(std::begin(kLabelKinds), std::end(kLabelKinds), [&](const LabelKind& k) { return k.kind == kind; });
}

std::string_view LabelKindOfRoute(std::string_view route) {
  for (const LabelKind& k : kLabelKinds) {
    if (k.route == route) return k.kind;
  }
  return {};
}

// The checks are ordered. A resumed entry reads as resumed even when it is also interrupted, and
// an unreached job that has not ended still reads as pending. Example: a finished receipt with one
// lost page and 2 pages printed is kPartial; with 0 pages printed it is kFailed.
Status Entry::status() const {
  if (!resumedAs.empty()) return Status::kResumed;
  if (interrupted) return Status::kInterrupted;
  if (!done) return Status::kPending;
  if (unreached) return Status::kUnreached;
  // Label lists and Telegram sends succeed or fail as a whole.
  if (IsLabelKind(kind) || printer.empty()) return error.empty() ? Status::kPrinted : Status::kFailed;
  if (!error.empty() || !pagesLost.empty()) return pagesPrinted > 0 ? Status::kPartial : Status::kFailed;
  return Status::kPrinted;
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  // A first guess at the size; a longer entry only makes the string grow.
  out.reserve(384 + e.labels.size());
  out += '{';
  for (const Field& f : kFields) appendField(out, e, f);
  out += '}';
  return out;
}

Result<Entry> DecodeEntry(std::string_view text) {
  Result<boost::json::value> doc = json::DecodeFirst(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::TypeError(*doc, "value", "history.Entry"));
  Entry e;
  for (const Field& f : kFields) {
    // A decode error drops the partly filled entry.
    if (Error err = readField(doc->get_object(), e, f); !err.ok()) return Fail(err);
  }
  return e;
}

bool IsValidID(std::string_view id) {
  // Example: "1765912345678-000" passes; a missing dash, a letter or a different length fails.
  if (id.size() != kIDLength || id[kMillisDigits] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != kMillisDigits && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

std::string IDText(int64_t key) {
  // Example: key 1765912345678042 gives 1765912345678 (zero-padded to 13 digits), "-", then 042.
  return fmt::format("{:0{}}-{:03}", key / kSequences, kMillisDigits, key % kSequences);
}

std::optional<int64_t> IDKey(std::string_view id) {
  if (!IsValidID(id)) return std::nullopt;
  int64_t ms = 0, seq = 0;
  // The results go unchecked because IsValidID has already required digits. Thirteen digits times
  // 1000 stays far below the int64 limit.
  std::from_chars(id.data(), id.data() + kMillisDigits, ms);
  std::from_chars(id.data() + kMillisDigits + 1, id.data() + id.size(), seq);
  return ms * kSequences + seq;
}

}  // namespace varnel::history
