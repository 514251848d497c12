// Fetching the secrets that outbound settings name ahead of their expansion:
// the values land in the providers' cache, where the synchronous expansion
// that follows finds them.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::node_env {

// Resolves, one after another and off the caller's thread when Vault may
// have to be asked, every `${secret:...}` reference of `texts`
// that parses and that the environment's secret allowlist permits, through
// the environment's providers (else the process-wide ones; with neither it
// returns at once). Values and failures are dropped unseen: a reference
// that was skipped or failed here fails later with its own message. Both
// arguments must outlive the awaited call.
boost::asio::awaitable<void> prefetch_secrets(const HttpEnv& env, std::span<const std::string> texts);

}  // namespace kelm::pipeline::node_env
