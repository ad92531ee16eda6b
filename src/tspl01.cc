#include "tspl01.h"

#include "varnel.h"

namespace varnel {

void tsplHandler01(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
