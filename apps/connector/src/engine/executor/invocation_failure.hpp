// Parking a record that could not be handled, shared by the failed step and
// the webhook's watch over an accepted record: the awaited dead-letter write
// and the alert when the full queue refused the letter.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "flow/store/dead_letter_store.hpp"

namespace kelm::pipeline::executor {

// Writes the letter on the store's blocking runner and resumes the caller on
// its own executor with the new id or why there is none. `letters` must live
// until the await ends.
boost::asio::awaitable<store::DeadLetterWriteResult> store_dead_letter(const store::DeadLetterStore& letters,
                                                                       store::NewDeadLetter letter);

// Raises the critical "dead_letter_queue_full" alert; `what` says which
// record was not parked and what becomes of it.
void raise_dead_letter_refused(const store::DeadLetterWriteError& error, std::string_view what);

}  // namespace kelm::pipeline::executor
