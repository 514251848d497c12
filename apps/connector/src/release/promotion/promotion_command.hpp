// The offline `promotion` command: makes the instance's signing key and
// prints its public key with the lines a target's configuration needs. It
// reads only the configuration file and writes only the key file.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/cli_data_dir.hpp"

namespace kelm::release::promotion {

// The usage text, without a final line end.
extern const std::string_view kPromotionUsage;

// What the command sees of its surroundings; tests give their own.
struct PromotionCommandEnv {
    core::CliEnvLookup var;
    // Against which relative paths are read; empty for the process's.
    std::filesystem::path working_dir;
    // The calls that replace a key with --force; none: the system's own.
    core::FileOps* file_ops = nullptr;
};

// Runs `promotion` with the arguments that follow the word. Returns 0 on
// success and for help, 1 when the work failed, 2 on a usage error.
int run_promotion_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                          const PromotionCommandEnv& env);

// The same with the process's environment and working directory.
int run_promotion_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kelm::release::promotion
