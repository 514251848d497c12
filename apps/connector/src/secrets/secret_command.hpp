// The offline `secret` command: prints a new master key and edits the local
// secrets file without starting the service. Values come from standard input
// or KELM_SECRET_VALUE, never from the command line.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "secrets/secrets_file.hpp"

namespace kelm::secrets {

// What the command sees of its surroundings; tests supply their own.
struct CommandEnvironment {
    EnvLookup var;
    // Standard input is an interactive terminal (the value is then refused
    // unless KELM_SECRET_VALUE is set).
    bool stdin_is_terminal = false;
    // Against which relative paths are made absolute; empty for the process's
    // working directory.
    std::filesystem::path working_dir;
    // Masking of the values the store loads and writes.
    SecretValueHooks hooks;

    // The process's environment, standard input and working directory.
    static CommandEnvironment process();
};

// The usage text, without a final line end.
extern const std::string_view kSecretUsage;

// Runs `secret` with the arguments that follow it: output to `out`, errors as
// "error: ..." lines to `err`. Returns the exit status, 0 or 2.
int run_secret_command(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
                       const CommandEnvironment& env);

// The same bound to the process's streams and environment.
int run_secret_cli(std::span<const std::string> args);

// All of `in` as UTF-8 text without one trailing "\n" (and a "\r" before it).
Result<std::string> read_secret_from_stdin(std::istream& in);

}  // namespace kelm::secrets
