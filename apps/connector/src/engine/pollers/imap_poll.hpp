// The IMAP poll as the pollers run it: the source's settings from its spec,
// the process-wide connector ledger, each mail's record delivered through
// `PollerTask::run`, the counters and notes written into the poller's report.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "flow/node_env/node_env.hpp"
#include "engine/pollers/poller_runner.hpp"

namespace kelm::pipeline::pollers {

// For `PolledSources::imap`; `env` expands references and holds the host
// allowlist, and the ledger's statements run on `blocking`.
PolledSources::Poll imap_source_poll(std::shared_ptr<const node_env::HttpEnv> env,
                                     boost::asio::any_io_executor blocking);

}  // namespace kelm::pipeline::pollers
