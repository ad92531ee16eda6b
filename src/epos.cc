#include "epos.h"

#include "varnel.h"

namespace varnel {

void ePOSHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
