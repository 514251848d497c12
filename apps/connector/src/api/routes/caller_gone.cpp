/*
 * Turns a request's cancellation into a hook that takes the function ending a wait and registers
 * it there.
 */
#include "api/routes/caller_gone.hpp"

#include <functional>
#include <utility>

namespace kelm::api::routes {

pipeline::executor::OnCallerGone when_caller_leaves(const http::Request& request) {
    return [cancellation = request.cancellation](std::function<void()> end_wait) {
        (void)cancellation->on_cancel(std::move(end_wait));
    };
}

}  // namespace kelm::api::routes
