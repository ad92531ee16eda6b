/*
 * Answers every request to this handler with HTTP 501, "Not implemented".
 */
#include "telegram.h"

#include "varnel.h"

namespace varnel {

void telegramHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
