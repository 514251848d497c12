// One poll of an `imap:{id}` source: settings expanded and the host judged,
// a TCP connection under the connect time-out, TLS from the first byte
// trusting only the public roots compiled in (or plain under "none"), LOGIN,
// the fetch step and LOGOUT, all under a 15-minute guard. Asynchronous
// throughout, so no thread blocks on the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "sources/imap/run/imap_fetch.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::imap_source {

inline constexpr std::chrono::seconds kPollGuard{900};

// The connect time-out in seconds: 30 when absent, within 1..600.
std::uint64_t imap_connect_timeout_secs(const ImapSource& source);

// Success, or the poll's error text (behind the label "imap source '<id>'"
// from the connection on, the password masked).
boost::asio::awaitable<Result<void>> poll_imap_source(const ImapSource& source, const node_env::HttpEnv& env,
                                                      ImapFetchDeps& deps, ImapPollReport& report);

}  // namespace kelm::pipeline::imap_source
