// The print history's page ("/history") and API ("/api/history",
// "/api/history/{id}", "/api/history/{id}/image",
// "/api/history/{id}/reprint"). Like the configuration routes they answer
// only local clients (local_access.h): the page refuses with the HTML
// refusal, the API with 403 "Forbidden", before anything else is looked at.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "history/history.h"
#include "http/http.h"

namespace varnel {

class Service;

// Entries per listing when the request names no limit, and the most it may.
inline constexpr size_t kHistoryDefaultLimit = 50;
inline constexpr size_t kHistoryMaxLimit = 200;

// "/history": the history page. Any method gets the page.
void historyPageHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/history" (GET): entries newest first, as
// {"entries":[...],"next":"<id>","printers":[...]} and a line feed. Query
// parameters "printer" (exact name), "status" (pending, printed, partial,
// failed, unreached, interrupted, resumed), "before" (an id; entries older than it) and "limit" (1 to 200,
// default 50); a bad value is 400 with the reason.
http::Task historyListHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/history/{id}" (GET): the entry as JSON and a line feed; 404 for an
// unknown id.
http::Task historyEntryHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/history/{id}/image" (GET): the received image as PNG; 404 when the
// entry is unknown or has no image.
http::Task historyImageHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/history/{id}/reprint" (POST, optional body {"printer":"name"}):
// prints the entry again on the named printer or, without a name, on its own
// (a receipt of the Telegram route is sent to its chats again). Receipts go
// through the till route's print job: answered once the printer's
// connection is open, printed afterwards. Label lists are printed before the
// answer. The reprint is recorded as a new entry whose "reprint_of" names
// this one; the answer is {"id":"<new id>","status":"..."} and a line feed.
http::Task historyReprintHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// The listing query of a request, or the reason it is refused.
Result<history::Query> parseHistoryQuery(const http::Request& r);

// The "printer" of a reprint body: none for an empty body, JSON null or an
// object without it; an error for anything that is not such an object.
Result<std::optional<std::string>> parseReprintBody(std::string_view body);

}  // namespace varnel
