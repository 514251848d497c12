// Resolving one `${...}` placeholder of a node or connection setting: an
// instance variable (`${var:NAME}`) or a secret (`${secret:name}`). Callers
// find the placeholders and hand over each inner text; they also hand in the
// stores, so checks and tests can plug in their own. No message holds a
// resolved value.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::model {

// The instance variables: a name's value, or none when it is not set. An
// empty function stands for an instance without variables.
using VarsLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The secret store: the value of a reference, or the store's reason. An
// empty function stands for an instance without secrets.
using SecretLookup = std::function<Result<std::string>(const secrets::SecretRef& ref)>;

// "var:NAME" (blanks around the whole and after the colon allowed; NAME by
// the id rule) to the variable's value, empty values included. `used_by`
// names the setting in messages: "'${<inner>}' is not a valid variable
// reference (use ${var:NAME})", "${var:NAME} used by <used_by>: variables
// are not configured", "variable ${var:NAME} used by <used_by> is not
// defined in this environment".
Result<std::string> expand_var_refs(const VarsLookup& vars, std::string_view inner, std::string_view used_by);

// "secret:..." to the secret's value when `secret_allowlist` (the entries of
// transform.executor.http_env_allowlist) permits it: "'${<inner>}' is not a
// valid secret reference (use ${secret:name})", "<ref> used by <used_by> is
// not allowed (add `secret:<name>` to transform.executor.http_env_allowlist)",
// "<ref> used by <used_by>: secrets are not configured", "<used_by>: <store
// error>" (<ref> as SecretRef::display writes it).
Result<std::string> expand_secret_refs(const SecretLookup& secrets, std::span<const std::string> secret_allowlist,
                                       std::string_view inner, std::string_view used_by);

}  // namespace kelm::pipeline::model
