// The subcommand table and the service's own options.
#include "startup/command_line.hpp"

#include <cstdlib>
#include <ostream>
#include <vector>

#include <spdlog/spdlog.h>

#include "package_tools/package_command.hpp"
#include "release/promotion/promotion_command.hpp"
#include "secrets/secret_command.hpp"
#include "sources/focas/probe/focas_probe.hpp"
#include "startup/case_run_command.hpp"
#include "startup/usage_texts.hpp"

namespace kelm::startup {
namespace {

using Args = std::span<const std::string>;
using Runner = std::function<int(Args, std::ostream&, std::ostream&)>;

struct SubcommandRow {
    std::string_view name;
    Runner run;
};

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Matched against the first argument exactly. Subcommands whose tool is not
// part of this build answer that, with the usage-error status.
const std::vector<SubcommandRow>& subcommands() {
    static const std::vector<SubcommandRow> rows = {
        {"secret", [](Args a, std::ostream&, std::ostream&) { return secrets::run_secret_cli(a); }},
        {"export", [](Args a, std::ostream& o, std::ostream& e) { return run_export_command(a, o, e, process_env); }},
        {"import",
         [](Args a, std::ostream& o, std::ostream& e) {
             // Its findings are its own lines on standard error.
             spdlog::set_level(spdlog::level::off);
             return run_import_command(a, o, e, process_env);
         }},
        {"test",
         [](Args a, std::ostream& o, std::ostream& e) {
             // Standard output is the report alone.
             spdlog::set_level(spdlog::level::off);
             return test_command(a, o, e);
         }},
        {"promotion", release::promotion::run_promotion_cli},
        {"package",
         [](Args a, std::ostream& o, std::ostream& e) {
             // The tool's output is its own lines: the checks it runs would
             // log what they index, onto the same stream.
             spdlog::set_level(spdlog::level::warn);
             return package_tools::run_package_cli(a, o, e);
         }},
        {"focas-sim", [](Args a, std::ostream& o, std::ostream& e) { return run_focas_sim_command(a, o, e); }},
        {"focas-probe",
         [](Args a, std::ostream& o, std::ostream& e) { return sources::focas::run_focas_probe_command(a, o, e); }},
    };
    return rows;
}

// A command whose output could not be written (a full disk, a closed pipe)
// has not done its job, whatever it found: a script must not take an empty
// key file or a lost summary for success. A failed command already said why.
int with_output_written(std::ostream& out, std::ostream& err, int status) {
    if (out.flush() || status != 0) return status;
    err << "error: cannot write to standard output\n";
    err.flush();
    return 1;
}

}  // namespace

int not_available(std::string_view name, std::ostream& err) {
    err << name << ": not available in this build\n";
    err.flush();
    return 2;
}

CommandLine read_command_line(Args args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        for (const auto& row : subcommands()) {
            if (args[0] == row.name) return ExitNow{with_output_written(out, err, row.run(args.subspan(1), out, err))};
        }
    }
    ServiceOptions options;
    for (const auto& arg : args) {
        if (arg == "-h" || arg == "--help") {
            out << kServiceUsage;
            return ExitNow{with_output_written(out, err, 0)};
        }
        if (arg == "-V" || arg == "--version") {
            out << kVersionLine;
            return ExitNow{with_output_written(out, err, 0)};
        }
        if (arg == "--check-config") {
            options.check_only = true;
        } else if (arg.starts_with("-")) {
            err << "unknown option '" << arg << "'\n\n" << kServiceUsage << "\n";
            return ExitNow{2};
        } else {
            options.config_path = arg;
        }
    }
    return options;
}

}  // namespace kelm::startup
