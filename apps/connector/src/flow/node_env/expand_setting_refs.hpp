// Expanding the `${...}` references of one outbound setting (a connection's
// host or credentials, an auth field) at the moment it is used, so a stored
// flow only ever holds the references, never the values.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::node_env {

// Replaces every `${inner}` (the inner text may be empty) leftmost first:
// "secret:..." (classified on the trimmed inner text) by the secret, "var:..."
// by the instance variable, a name of A-Z, 0-9 and '_' by the environment
// variable when `env.env_names` lists it; any other form is refused. Blank
// values are refused; the first failure wins, though every later reference
// is still looked up. The result is trimmed. `context` names the setting's
// user in messages; no message holds a resolved value. Secrets are read
// from what the providers hold, so callers prefetch them first.
// The secrets an environment reads: its own providers, else the process-wide
// ones; empty when there are none.
model::SecretLookup env_secret_lookup(const HttpEnv& env);
// The instance variables it reads: its own store, else the process-wide one;
// empty when there is none.
model::VarsLookup env_vars_lookup(const HttpEnv& env);
// Whether `inner` names an environment variable: one or more of A-Z, 0-9, '_'.
bool is_env_ref_name(std::string_view inner);

Result<std::string> expand_setting_refs(std::string_view text, const HttpEnv& env, std::string_view context);

}  // namespace kelm::pipeline::node_env
