// The route table: every HTTP route of the service and the handler that
// serves it. This is the one file that names all handlers.
#pragma once

#include <memory>

#include "http/router.h"
#include "service/service.h"

namespace varnel::routes {

// Builds the router with every handler bound to `s`. `s` must outlive the
// router. Pass it as ServiceOptions::routes.
std::shared_ptr<http::Router> NewRouter(Service& s);

}  // namespace varnel::routes
