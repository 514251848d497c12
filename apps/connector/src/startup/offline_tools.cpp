// Option reading of the export, import and focas-sim tools. export then
// writes its layout; import checks its layout, and its dry run stops there
// (its deploys are not part of this build, so it says so). focas-sim runs
// the built-in simulator.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "focas/simulator.hpp"

#include "startup/command_line.hpp"
#include "startup/export_command.hpp"
#include "startup/import_check.hpp"
#include "startup/usage_texts.hpp"

namespace kelm::startup {
namespace {

// Looks at all arguments, so help wins over a bad option and is also found where a value would
// stand.
bool has_help(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& a) { return a == "-h" || a == "--help"; });
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// True for an empty string too. The unsigned type keeps bytes above 0x7F from comparing as
// negative numbers.
bool is_blank(const std::string& s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// An unsigned decimal number with an optional leading "+", within `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
    // from_chars accepts no plus sign. Just one is removed, so "+80" reads as 80 while "++80"
    // fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end pointer catches trailing text: "80x" parses as 80 but stops before the x and is
    // refused, as is "70000" under a maximum of 65535.
    if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

int usage_error(std::string_view tool, std::string_view message, std::string_view usage, std::ostream& err) {
    err << tool << ": " << message << "\n\n" << usage << "\n";
    return 2;
}

}  // namespace

// Accepts `--name value` and `--name=value`; a repeated option keeps its last value. Names are
// checked against the two lists, but whether a required option is present is left to the caller.
Result<CliOptions> parse_cli_options(std::span<const std::string> args, std::span<const std::string_view> with_value,
                                     std::span<const std::string_view> flags) {
    CliOptions out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) return fail("unexpected argument '" + arg + "'");
        std::string name = arg.substr(2);
        auto eq = name.find('=');
        if (eq != std::string::npos) {
            // Split at the first "=", so `--message=a=b` gives "a=b" and `--dir=` gives an empty
            // value. The value is copied out before the name is cut short.
            std::string value = name.substr(eq + 1);
            name.resize(eq);
            // Flags are not looked up here, so `--dry-run=1` is an unknown option.
            if (!contains(with_value, name)) return fail("unknown option '--" + name + "'");
            out.values[name] = std::move(value);
            continue;
        }
        if (contains(flags, name)) {
            out.flags.insert(name);
            continue;
        }
        if (!contains(with_value, name)) return fail("unknown option '--" + name + "'");
        if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
        // Takes the next argument whatever it looks like, even one starting with "--", and steps
        // past it.
        out.values[name] = args[++i];
    }
    return out;
}

int run_export_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       const std::function<std::optional<std::string>(const char*)>& env) {
    if (has_help(args)) {
        out << kExportUsage;
        return 0;
    }
    static constexpr std::string_view kOptions[] = {"dir", "config", "data-dir", "version"};
    auto options = parse_cli_options(args, kOptions, {});
    if (!options) return usage_error("export", options.error().message, kExportUsage, err);
    if (!options->values.contains("dir")) return usage_error("export", "--dir is required", kExportUsage, err);
    // Checks the form only; the parsed number is dropped and run_export receives the text.
    if (auto v = options->values.find("version"); v != options->values.end() && !read_unsigned(v->second, UINT64_MAX)) {
        return usage_error("export", "--version needs a version number", kExportUsage, err);
    }
    return run_export(*options, out, err, env);
}

int run_import_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       const std::function<std::optional<std::string>(const char*)>& env) {
    if (has_help(args)) {
        out << kImportUsage;
        return 0;
    }
    static constexpr std::string_view kOptions[] = {"dir", "config", "data-dir", "message", "actor", "url", "token"};
    static constexpr std::string_view kFlags[] = {"dry-run"};
    auto options = parse_cli_options(args, kOptions, kFlags);
    if (!options) return usage_error("import", options.error().message, kImportUsage, err);
    if (!options->values.contains("dir")) return usage_error("import", "--dir is required", kImportUsage, err);
    std::optional<std::string> token;
    if (auto t = options->values.find("token"); t != options->values.end()) {
        // Every user of the machine can read a process's arguments.
        err << "import: warning: --token shows the API token to every user of this machine; "
               "set KELM_LOOM_TOKEN instead\n";
        token = t->second;
    } else {
        // Asked only without `--token`: a blank `--token` ends up as no token and does not fall
        // back to the variable.
        token = env("KELM_LOOM_TOKEN");
    }
    if (token && is_blank(*token)) token.reset();
    const bool dry_run = options->flags.contains("dry-run");
    // A dry run may name a URL without a token.
    if (options->values.contains("url") && !token && !dry_run)
        return usage_error("import", "--url needs --token (or $KELM_LOOM_TOKEN)", kImportUsage, err);
    // Only the check is built yet; deploying is not part of this build.
    if (!dry_run) return not_available("import", err);
    // Exit status 1 marks a failed check, as against 2 for wrong usage.
    if (auto checked = import_dry_run(*options, out, err, env); !checked) {
        err << "import: " << checked.error().chain() << "\n";
        return 1;
    }
    return 0;
}

namespace {

// SIGINT and SIGTERM wake the waiting thread through a pipe, whichever thread
// the signal lands on.
int g_stop_pipe_write = -1;

// Runs in signal context, where only async-signal-safe calls such as write() are allowed; the rest
// of the work is left to the thread reading the pipe.
extern "C" void on_stop_signal(int) {
    const char byte = 1;
    (void)!::write(g_stop_pipe_write, &byte, 1);
}

}  // namespace

// Blocks until SIGINT or SIGTERM arrives and returns nothing then, or the error text when waiting
// was not possible. Both previous handlers are put back after the wait.
std::optional<std::string> wait_for_ctrl_c() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    // Set before the handlers are installed, since a signal may arrive as soon as they are.
    g_stop_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {
    }, old_term{};
    if (::sigaction(SIGINT, &action, &old_int) != 0 || ::sigaction(SIGTERM, &action, &old_term) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return error;
    }
    char byte = 0;
    ssize_t n = 0;
    // A signal landing on this thread can interrupt read() itself; the handler has written its
    // byte by then, so the next round gets it.
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // Read before the calls below can change errno.
    const std::optional<std::string> error = n < 0 ? std::optional<std::string>(std::strerror(errno)) : std::nullopt;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    g_stop_pipe_write = -1;
    return error;
}

// Parses its own arguments: only the `--port 8193` form is known, not `--port=8193`. Arguments are
// handled in order, so an unknown option before `--help` is reported instead of the help.
int run_focas_sim_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                          const StopWait& wait) {
    std::string port = "8193", bind = "127.0.0.1", profile = "31i";
    bool run_demo = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            out << kFocasSimUsage;
            return 0;
        }
        if (a == "--idle") {
            run_demo = false;
            continue;
        }
        if (a == "--port" || a == "--bind" || a == "--profile") {
            if (i + 1 >= args.size()) {
                err << a << " needs a value\n\n" << kFocasSimUsage << "\n";
                return 2;
            }
            (a == "--port" ? port : a == "--bind" ? bind : profile) = args[++i];
            continue;
        }
        err << "unknown option '" << a << "'\n\n" << kFocasSimUsage << "\n";
        return 2;
    }
    // The maximum makes the later cast to 16 bits lossless. Zero is accepted.
    const auto port_number = read_unsigned(port, 65535);
    if (!port_number) {
        err << "--port must be a number 0-65535, got '" << port << "'\n";
        return 2;
    }
    // Needed before the configuration is built, where anything other than "31i" would become
    // Series0i.
    if (profile != "31i" && profile != "0i") {
        err << "--profile must be 31i or 0i, got '" << profile << "'\n";
        return 2;
    }
    focas::SimulatorConfig config{bind, static_cast<std::uint16_t>(*port_number),
                                  profile == "31i" ? focas::SimProfile::Series31i : focas::SimProfile::Series0i,
                                  run_demo};
    auto sim = focas::start_focas_simulator(config);
    if (!sim) {
        err << "cannot listen on " << bind << ":" << *port_number << ": " << sim.error() << "\n";
        return 1;
    }
    out << "FOCAS simulator listening on " << (*sim)->address() << " (" << (run_demo ? "demo program running" : "idle")
        << "); Ctrl-C to stop\n";
    // The wait below blocks, and without the flush a reader on a pipe might not see the address
    // until the end.
    out.flush();
    if (auto failed = wait()) {
        err << "cannot wait for Ctrl-C: " << *failed << "\n";
        return 1;
    }
    focas::stop_focas_simulator(**sim);
    return 0;
}

}  // namespace kelm::startup
