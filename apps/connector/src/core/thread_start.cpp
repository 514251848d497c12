/*
 * A guard sets a flag of its own thread, and the check throws while it is set.
 */
#include "core/thread_start.hpp"

#include <system_error>

namespace kelm::core {
namespace {

thread_local bool refused = false;

}  // namespace

void throw_if_thread_starts_refused() {
    if (refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

namespace test_support {

// Keeps the earlier value, so an inner guard's end leaves an outer refusal on.
RefuseThreadStarts::RefuseThreadStarts() : before_(std::exchange(refused, true)) {}
RefuseThreadStarts::~RefuseThreadStarts() { refused = before_; }

}  // namespace test_support
}  // namespace kelm::core
