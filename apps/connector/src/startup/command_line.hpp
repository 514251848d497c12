// The command line of kelm-loom: the subcommand table, the service's own
// options (configuration path, --check-config, help, version) and the
// reading of the export, import and focas-sim options.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace kelm::startup {

// What a plain start hands to the start-up.
struct ServiceOptions {
    std::string config_path = "config.yaml";
    bool check_only = false;
};

// The process ends here with this status.
struct ExitNow {
    int status = 0;
};

using CommandLine = std::variant<ServiceOptions, ExitNow>;

// Reads the arguments after the program name. A subcommand runs here and
// its status is returned; help, version and unknown options end here too.
// `--check-config` is returned as an option for the caller to answer.
CommandLine read_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The option reader of export and import: "--name value" or "--name=value",
// the last of a repeated option wins; `flags` take no value.
struct CliOptions {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};
Result<CliOptions> parse_cli_options(std::span<const std::string> args, std::span<const std::string_view> with_value,
                                     std::span<const std::string_view> flags);

// The three tools read by the main task; each returns the exit status.
int run_export_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       const std::function<std::optional<std::string>(const char*)>& env);
int run_import_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       const std::function<std::optional<std::string>(const char*)>& env);
// Waits until the running simulator should stop: an error text when waiting
// itself fails. The command waits for Ctrl-C; tests pass their own wait.
using StopWait = std::function<std::optional<std::string>()>;
std::optional<std::string> wait_for_ctrl_c();
int run_focas_sim_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                          const StopWait& wait = wait_for_ctrl_c);

// "{name}: not available in this build" on `err`; status 2.
int not_available(std::string_view name, std::ostream& err);

}  // namespace kelm::startup
