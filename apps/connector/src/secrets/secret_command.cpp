// Argument scanning, data-directory choice and the four actions of the
// `secret` command.
#include "secrets/secret_command.hpp"

#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <array>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/cli_data_dir.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelm::secrets {

// Because of its braces, fmt::format may take this text just as an argument; in a format string
// they would be read as replacement fields.
const std::string_view kSecretUsage =
    "USAGE:\n"
    "    kelm-loom secret keygen                       Print a new random master key (KELM_MASTER_KEY)\n"
    "    kelm-loom secret set <name> [--stdin]         Create/replace a local secret; the value is read\n"
    "                                                  from stdin (pipe it) or from the KELM_SECRET_VALUE variable\n"
    "    kelm-loom secret list                         List the local secret names (never values)\n"
    "    kelm-loom secret rm <name>                    Delete a local secret\n"
    "\n"
    "OPTIONS (set, list, rm):\n"
    "    --data-dir <dir>   State directory (default: KELM_DATA_DIR, else the directory of --config)\n"
    "    --config <file>    Config file to take the directory from (default: ./config.yaml)\n"
    "\n"
    "The local store is <data_dir>/secrets.enc, encrypted with KELM_MASTER_KEY.\n"
    "Reference a secret as ${secret:name} wherever ${ENV} works.";

namespace {

// A repeated option overwrites the earlier value, so the last one counts. words takes the
// subcommand, its operands and any option the scan does not know.
struct Options {
    bool from_stdin = false;
    std::optional<std::string> config;
    std::optional<std::string> data_dir;
    std::vector<std::string> words;
};

// A command error: the message as "error: ..." and status 2.
struct CommandError {
    std::string message;
};

std::optional<std::string> unicode_var(const CommandEnvironment& env, const char* name) {
    auto v = env.var ? env.var(name) : std::nullopt;
    if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::string new_master_key() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already
    // filled until all 32 are there.
    while (done < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            // A signal arrived before any byte was delivered: try again. Other errors abort, since
            // a partly zero array must not be printed as a key.
            if (errno == EINTR) continue;
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    return core::hex_encode(std::span<const std::uint8_t>(bytes));
}

// Sources in order: standard input when --stdin is given, even on a terminal; then
// KELM_SECRET_VALUE, where a set but empty value still counts as found; then standard input unless
// it is a terminal. The name serves the hint alone.
std::expected<std::string, CommandError> secret_value(const Options& opts, std::istream& in,
                                                      const CommandEnvironment& env, std::string_view name) {
    auto from_stdin = [&]() -> std::expected<std::string, CommandError> {
        auto v = read_secret_from_stdin(in);
        if (!v) return std::unexpected(CommandError{v.error().chain()});
        return std::move(*v);
    };
    if (opts.from_stdin) return from_stdin();
    if (auto v = unicode_var(env, "KELM_SECRET_VALUE")) return std::move(*v);
    if (env.stdin_is_terminal) {
        return std::unexpected(CommandError{fmt::format(
            "pipe the value in (`printf %s \"$TOKEN\" | kelm-loom secret set {}`) or set KELM_SECRET_VALUE; it is "
            "never taken from the command line",
            name)});
    }
    return from_stdin();
}

// Help and errors leave by different ways: help sets the flag and returns success, and an error is
// returned for run_secret_command to print.
std::expected<void, CommandError> run(std::span<const std::string> args, std::istream& in, std::ostream& out,
                                      const CommandEnvironment& env, bool& help) {
    Options opts;
    // Options may stand before or after the words. An option's value is consumed with it, so
    // "--config --help" names a file called --help, while a --help met as an argument of its own
    // ends the scan before later mistakes are seen.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            help = true;
            return {};
        }
        if (a == "--stdin") {
            opts.from_stdin = true;
        } else if (a == "--config" || a == "--data-dir") {
            if (i + 1 >= args.size()) return std::unexpected(CommandError{a + " needs a value"});
            (a == "--config" ? opts.config : opts.data_dir) = args[++i];
        } else {
            opts.words.push_back(a);
        }
    }
    const auto& words = opts.words;
    if (words.empty()) return std::unexpected(CommandError{fmt::format("missing subcommand\n\n{}", kSecretUsage)});
    // Answered before the data directory and the current key are looked up, so a new key can be
    // made while KELM_MASTER_KEY is absent or unusable.
    if (words[0] == "keygen") {
        out << new_master_key() << '\n';
        return {};
    }

    const std::filesystem::path data_dir = core::resolve_cli_data_dir(opts.data_dir, opts.config, env.var, env.working_dir);
    // A missing master key is no error at this point: list works without one while no store file
    // exists, and the store itself refuses a set.
    auto key = MasterKey::read_env(env.var ? env.var : process_env());
    if (!key) return std::unexpected(CommandError{key.error().chain()});
    SecretStore store(data_dir / "secrets.enc", *key, {.hooks = env.hooks});
    auto failed = [](const SecretError& e) { return std::unexpected(CommandError{e.text()}); };

    // Further words are ignored, so a value typed after the name is not taken; list below insists
    // on standing alone.
    if (words[0] == "set" && words.size() >= 2) {
        const std::string& name = words[1];
        auto value = secret_value(opts, in, env, name);
        if (!value) return std::unexpected(value.error());
        auto existed = put_local_secret(store, name, *value);
        if (!existed) return failed(existed.error());
        out << fmt::format("{} secret '{}'\n", *existed ? "replaced" : "stored", name);
        return {};
    }
    if (words[0] == "list" && words.size() == 1) {
        auto listed = store.list();
        if (!listed) return failed(listed.error());
        if (listed->empty()) {
            out << fmt::format("(no local secrets in {})\n", store.path().string());
        }
        for (const auto& s : *listed) out << s.name << '\t' << s.updated_at << '\n';
        return {};
    }
    if (words[0] == "rm" && words.size() >= 2) {
        const std::string& name = words[1];
        auto removed = store.remove(name);
        if (!removed) return failed(removed.error());
        if (!*removed) return std::unexpected(CommandError{fmt::format("no local secret named '{}'", name)});
        out << fmt::format("removed secret '{}'\n", name);
        return {};
    }
    return std::unexpected(CommandError{fmt::format("unknown or incomplete command\n\n{}", kSecretUsage)});
}

}  // namespace

CommandEnvironment CommandEnvironment::process() {
    CommandEnvironment env;
    env.var = process_env();
    env.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
    return env;
}

Result<std::string> read_secret_from_stdin(std::istream& in) {
    // Unformatted reads turn a failing stream buffer into badbit; a stream
    // iterator would let the file buffer's exception out (stdin a directory).
    std::string text;
    char chunk[4096];
    // Cleared so that a non-zero value after the loop stems from these reads and not from an
    // earlier call.
    errno = 0;
    // A short last read fails the stream but still delivers bytes, so gcount decides too. 5000
    // bytes come as 4096, then 904 with the stream failed, then 0, which ends the loop.
    while (in.read(chunk, static_cast<std::streamsize>(sizeof chunk)) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Checked before the text is used, so that input cut short by an error is not returned as a
    // whole value.
    if (in.bad()) return fail(errno != 0 ? std::strerror(errno) : "could not read standard input");
    if (!core::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // "abc\r\n" gives "abc" and "abc\n\n" gives "abc\n"; a lone "\r" at the end stays.
    if (text.ends_with('\n')) {
        text.pop_back();
        if (text.ends_with('\r')) text.pop_back();
    }
    return text;
}

int run_secret_command(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
                       const CommandEnvironment& env) {
    bool help = false;
    auto done = run(args, in, out, env, help);
    if (help) {
        out << kSecretUsage << '\n';
    } else if (!done) {
        err << "error: " << done.error().message << '\n';
        return 2;
    }
    // A key printed to a full disk is no key: the run failed.
    if (!out.flush()) {
        err << "error: cannot write to standard output\n";
        return 2;
    }
    return 0;
}

int run_secret_cli(std::span<const std::string> args) {
    // Standard input through a file buffer of its own: std::cin reads through
    // C stdio, which turns a read error into a plain end of input, so a value
    // cut short by one would be stored as if whole.
    const int fd = ::dup(STDIN_FILENO);
    std::optional<__gnu_cxx::stdio_filebuf<char>> own;
    // The buffer closes its descriptor when destroyed, hence the duplicate: descriptor 0 stays
    // open. If dup fails, the buffer of std::cin is used instead.
    if (fd >= 0) own.emplace(fd, std::ios::in);
    std::istream in(own ? static_cast<std::streambuf*>(&*own) : std::cin.rdbuf());
    const int status = run_secret_command(args, in, std::cout, std::cerr, CommandEnvironment::process());
    std::cout.flush();
    return status;
}

}  // namespace kelm::secrets
