// The ePOS-Print Telegram endpoint: a till's receipt or test print sent as a
// PNG document to the Telegram chats named in the path instead of printed.
#pragma once

#include <string_view>

#include "http/http.h"

namespace varnel {

class Service;

// True when `chatID` is empty once white space is trimmed from both ends.
bool isBlankChatID(std::string_view chatID);

// Handles "/telegram/{chat_id}/cgi-bin/epos/service.cgi". Answers the
// success document at once; the send runs on a background thread and only
// the run log tells how it ended. A status document (a till's monitor) is
// answered with success and status 2, without a log line. Never leaves the
// I/O thread.
http::Task telegramHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
