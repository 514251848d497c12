// The end of a wait on the flow when the caller of a request has gone away:
// the server says so through the request's cancellation. The ingest route,
// the webhook receiver and the mock endpoint share it.
#pragma once

#include "engine/executor/submit_wait.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

// Runs the callback it is given once the caller of `request` has gone (at
// once when that has happened already); what waits for it runs on.
pipeline::executor::OnCallerGone when_caller_leaves(const http::Request& request);

}  // namespace kelm::api::routes
