// `kelm-loom package <command>`: the offline tool of package authors. It
// makes signing keys, packs a package directory into an unsigned file,
// signs, verifies and summarises package files. No configuration, no
// running instance; the only key it always knows is the built-in one.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace kelm::package_tools {

extern const char* const kPackageUsage;

// Where `--key-env` reads; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env_lookup();

// The exit status, or the message of a failure (exit 2).
std::expected<int, std::string> package_command(std::span<const std::string> args, std::ostream& out,
                                                std::ostream& err, const EnvLookup& env = process_env_lookup());

// "error: {}" on `err` for a failure, then 2.
int run_package_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                    const EnvLookup& env = process_env_lookup());

}  // namespace kelm::package_tools
