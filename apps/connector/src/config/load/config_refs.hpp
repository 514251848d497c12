// Reference substitution in configuration texts: `$$` is a literal "$",
// `${NAME}` an environment variable, `${secret:...}` a secret looked up by
// the caller's resolver; every other `${...}` stays for later stages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <yaml-cpp/node/node.h>

#include "core/error.hpp"

namespace kelm::config {

// Takes the text between "${" and "}" of a secret reference and returns the
// replacement or the message of why there is none.
using SecretResolver = std::function<Result<std::string>(std::string_view body)>;

// Substitutes the references in one text. Replacements are never scanned
// again. Errors carry the bare message (no key context).
Result<std::string> substitute_refs_in_text(std::string_view text, const SecretResolver& resolve);
// Whether the text holds a reference the substitution above would read: a
// "${...}" of a secret or an environment variable name ("$${" is none).
bool holds_config_reference(std::string_view text);

// Walks `node` in place (tags kept, keys never substituted, the values of
// `script`, `script_inline` and `pipeline_inline` left untouched) and
// substitutes every text. A substituted plain scalar is marked as a string,
// so `port: ${PORT}` stays text. The first failure stops the walk with the
// context "config key `{path}`" and the resolver's or the environment's
// message as its cause; texts already substituted keep their new contents.
Result<void> substitute_config_refs(YAML::Node node, const SecretResolver& resolve, const std::string& path);

}  // namespace kelm::config
