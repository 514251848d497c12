/*
 * Makes an Ed25519 signing key on disk or prints the public half of an existing one, and turns
 * each outcome into an exit status. run_promotion_cli supplies the process's environment and hands
 * over to run_promotion_command, which deals with help, then the options, then the command word,
 * and only then looks at the configuration. Both commands work on one key path, built from the
 * data directory and the configured key_file, so pubkey finds what keygen wrote when both get the
 * same settings. keygen returns its whole output as text, so nothing is printed to `out` unless
 * the key was written.
 */
#include "release/promotion/promotion_command.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <span>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/signing_key.hpp"
#include "release/promotion/signing_key.hpp"

namespace kelm::release::promotion {

const std::string_view kPromotionUsage =
    "Usage: kelm-loom promotion <keygen|pubkey> [--config c.yaml | --data-dir DIR] [--force]\n"
    "\n"
    "  keygen   Create the Ed25519 signing key (<data_dir>/promotion.key, or promotion.key_file),\n"
    "           print its public key and the YAML for the target instance. Refuses to overwrite\n"
    "           an existing key without --force.\n"
    "  pubkey   Print the public key of the existing signing key.\n"
    "\n"
    "The data directory is --data-dir, else the one the daemon would use for --config\n"
    "(default ./config.yaml).";

namespace {

struct PromotionOptions {
    bool force = false;
    std::optional<std::string> data_dir;
    std::optional<std::string> config;
};

// The message of a usage error, or none when the options read.
std::optional<std::string> read_promotion_options(std::span<const std::string> args, PromotionOptions& opts) {
    // Starts at 1 because args[0] is the command word. A path option takes the next argument
    // whatever it looks like, so `--data-dir --force` sets the folder to "--force". When an option
    // is repeated, the last one wins.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--force") {
            opts.force = true;
        } else if (a == "--data-dir" || a == "--config") {
            if (i + 1 >= args.size()) return a + " needs a path";
            (a == "--config" ? opts.config : opts.data_dir) = args[++i];
        } else {
            return fmt::format("unknown argument '{}'", a);
        }
    }
    return std::nullopt;
}

std::string public_key_base64(const core::KeyPair& key) {
    return core::base64_encode(std::span<const std::uint8_t>(key.public_key));
}

Result<std::string> keygen(const std::filesystem::path& path, bool force, const std::string& name,
                           core::FileOps* file_ops) {
    std::error_code ec;
    // This check gives the helpful message. If exists() itself fails, ec takes the error and the
    // result is false, so the run goes on to create_file_exclusive below.
    if (!force && std::filesystem::exists(path, ec))
        return fail(fmt::format("{} already exists; pass --force to replace it (the old public key stops working)",
                                path.string()));
    auto generated = core::generate_key_pair();
    if (!generated) return fail("random generator failed");
    // The public key printed later comes from parsing this text again, not from the generated
    // pair. What the user pastes is therefore what a reader of the file gets, and a text that does
    // not parse fails before any folder or file is touched.
    const std::string text = core::signing_key_file_text(*generated);
    auto key = core::parse_signing_key(std::string_view(text));
    if (!key) return fail(std::move(key.error()));
    // A bare file name has an empty parent, for which there is nothing to create. A folder that
    // already exists is no error.
    if (const auto folder = path.parent_path(); !folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    }
    // Replacing goes through a new file renamed over the old one, so a
    // failure at any step leaves the old key; no backup, which would be a
    // second copy of the old private key.
    auto written = force ? core::write_file_atomic(path, text, {.backup = false, .mode = 0600, .ops = file_ops})
                         : core::create_file_exclusive(path, text, 0600);
    if (!written) return fail(fmt::format("cannot write {}: {}", path.string(), written.error().chain()));
    const std::string public_key = public_key_base64(*key);
    return fmt::format(
        "Signing key written to {}\n"
        "Public key: {}\n"
        "\n"
        "Paste this into the config of every instance that should accept promotions from this one:\n"
        "promotion:\n"
        "  trusted_sources:\n"
        "    - name: {}\n"
        "      public_key: {}\n",
        path.string(), public_key, name, public_key);
}

}  // namespace

int run_promotion_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                          const PromotionCommandEnv& env) {
    if (args.empty()) {
        err << kPromotionUsage << '\n';
        return 2;
    }
    bool help = args[0] == "-h" || args[0] == "--help" || args[0] == "help";
    // Help wins wherever it stands, even with a broken option before it or as the value of a path
    // option, because this scan runs before the options are read.
    for (std::size_t i = 1; i < args.size() && !help; ++i) help = args[i] == "-h" || args[i] == "--help";
    if (help) {
        out << kPromotionUsage << '\n';
        return 0;
    }
    PromotionOptions opts;
    // Options are read before the command word is checked, so `rotate --bogus` complains about
    // '--bogus' and not about 'rotate'.
    if (auto usage_error = read_promotion_options(args, opts)) {
        err << "error: " << *usage_error << "\n\n" << kPromotionUsage << '\n';
        return 2;
    }
    const std::string& command = args[0];
    if (command != "keygen" && command != "pubkey") {
        err << fmt::format("error: unknown promotion command '{}'", command) << "\n\n" << kPromotionUsage << '\n';
        return 2;
    }

    const auto data_dir = core::resolve_cli_data_dir(opts.data_dir, opts.config, env.var, env.working_dir);
    std::filesystem::path config = opts.config ? std::filesystem::path(*opts.config) : "config.yaml";
    // An empty working_dir leaves the path relative, and the process's own directory then applies.
    if (config.is_relative() && !env.working_dir.empty()) config = env.working_dir / config;
    const auto doc = core::read_cli_config(config);
    // A configuration that cannot be read or parsed gives no settings instead of an error, so both
    // commands still run on the defaults.
    const auto setting = [&](std::string_view section, std::string_view key) -> std::optional<std::string> {
        return doc ? core::yaml_plain_string(*doc, section, key) : std::nullopt;
    };
    const auto path = promotion_key_path(data_dir, setting("promotion", "key_file"));

    if (command == "pubkey") {
        auto key = load_promotion_signing_key(path);
        if (!key) {
            err << "error: " << key.error().message << '\n';
            return 1;
        }
        out << public_key_base64(*key) << '\n';
        return 0;
    }
    // The name goes into the printed YAML alone and not into the key file. With neither name set,
    // the placeholder marks the place to fill in by hand.
    const std::string name = setting("promotion", "name")
                                 .or_else([&] { return setting("connector", "name"); })
                                 .value_or("<this instance's promotion.name>");
    auto printed = keygen(path, opts.force, name, env.file_ops);
    if (!printed) {
        err << "error: " << printed.error().message << '\n';
        return 1;
    }
    out << *printed;
    return 0;
}

int run_promotion_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    PromotionCommandEnv env;
    env.var = [](const std::string& name) -> std::optional<std::string> {
        // An unset variable gives none, while one set to nothing gives an empty string.
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const int status = run_promotion_command(args, out, err, env);
    out.flush();
    err.flush();
    return status;
}

}  // namespace kelm::release::promotion
