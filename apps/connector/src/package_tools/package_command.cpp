/*
 * Runs one package subcommand per call: package_command picks a handler by the first argument,
 * parse_args sorts the rest into options and positionals, and the handler returns an exit status
 * or an error message. run_package_cli turns such a message into an "error: " line and status 2.
 * pack builds an envelope from a directory, sign puts a signature on it, and verify and info read
 * it back. The handlers share no state: a bundle passes from one to the next only as a file.
 */
#include "package_tools/package_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/hash.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/signing_key.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "package_tools/package_checks.hpp"
#include "package_tools/package_cli_helpers.hpp"
#include "packages/keyring.hpp"
#include "packages/package_file_records.hpp"
#include "packages/semver.hpp"
#include "packages/signature.hpp"

namespace kelm::package_tools {

// Ends in exactly one newline. The unknown-command path strips it, because run_package_cli adds
// one of its own.
const char* const kPackageUsage =
    "Usage: kelm-loom package <command>\n"
    "\n"
    "  keygen --out FILE            Create an Ed25519 signing key (base64 PKCS#8, mode 0600); prints its public key.\n"
    "                               Never overwrites. Keep the file out of git.\n"
    "  pubkey (--key FILE | --key-env VAR)\n"
    "                               Print the public key (base64) of a signing key.\n"
    "  pack DIR [-o OUT.json]       Build an UNSIGNED bundle from a package directory:\n"
    "                                 manifest.json, subflows/<id>.json, examples/<id>.json, apps/<id>.json,\n"
    "                                 openapi/<id>.json (the OpenAPI document), events/<name>.json\n"
    "  sign BUNDLE (--key FILE | --key-env VAR) [--key-id ID] [-o OUT]\n"
    "                               Sign a bundle (default key id: kelmco-1, the KelmCo publisher). Replaces an\n"
    "                               earlier signature; writes BUNDLE in place unless -o is given.\n"
    "  verify BUNDLE [--public-key B64 --key-id ID]\n"
    "                               Check the signature and the contents. Exit 0 = signed by a known key,\n"
    "                               3 = unsigned or unknown signer, 1 = altered / invalid.\n"
    "  info BUNDLE                  One line of JSON: manifest, content counts, file sha256/size, trust.\n"
    "\n"
    "Keys: the embedded KelmCo key is always known; --public-key adds another for this check.\n";

namespace {

namespace fs = std::filesystem;
using packages::Envelope;
using packages::Payload;
using Failure = std::unexpected<std::string>;
// The error side is a finished message for the user, so handlers pass it up unchanged or put a
// file name in front.
template <class T>
using Outcome = std::expected<T, std::string>;

// The arguments after the command name. A repeated option keeps its last value; positionals keep
// their order, and the handlers read the first one.
struct Parsed {
    // Keyed by the name "needs a value" uses ("-o" for both spellings).
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> positional;

    // Null means the option was not given, which differs from an empty value. The pointer leads
    // into the map, so it is good only while this object lives and the entry stays.
    const std::string* option(std::string_view name) const {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    }
};

// Returns a view of a literal, not of `arg`, so the result may outlive the argument. Empty means
// "not an option that takes a value". Both output spellings fold into one key, which is why a
// trailing `--out` is reported as "-o needs a value".
std::string_view option_name(std::string_view arg) {
    if (arg == "-o" || arg == "--out") return "-o";
    for (std::string_view name : {"--key", "--key-env", "--key-id", "--public-key"}) {
        if (arg == name) return name;
    }
    return {};
}

// Knows nothing of the command: it accepts every listed option for all of them, and each handler
// looks up the ones it uses and demands those it needs.
Outcome<Parsed> parse_args(std::span<const std::string> args) {
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Option names are tested before the leading dash, and the value is taken without a look
        // at it. So `--key-id -x` sets the id to "-x" instead of failing on an unknown option.
        if (auto name = option_name(arg); !name.empty()) {
            if (i + 1 == args.size()) return Failure(fmt::format("{} needs a value", name));
            parsed.options[std::string(name)] = args[++i];
        } else if (arg.starts_with("-")) {
            // A lone "-" ends up here too, so it can't stand for standard input. An empty argument
            // doesn't start with a dash and counts as positional.
            return Failure(fmt::format("unknown option '{}'", arg));
        } else {
            parsed.positional.push_back(arg);
        }
    }
    return parsed;
}

// Gives the bare reason without the path; callers add the path in their own wording.
Outcome<std::string> read_bytes(const fs::path& path) {
    auto bytes = core::read_file_bytes(path.string());
    if (!bytes) return Failure(std::move(bytes.error().message));
    return std::move(*bytes);
}

std::string public_key_text(const core::KeyPair& key) {
    return core::base64_encode(std::span<const std::uint8_t>(key.public_key));
}

// Both messages name the file, so callers such as pack return them as they are.
Outcome<nlohmann::json> read_json_file(const fs::path& path) {
    auto text = read_bytes(path);
    if (!text) return Failure(fmt::format("cannot read {}: {}", path.string(), text.error()));
    auto value = core::parse_json_text(*text);
    if (!value) return Failure(fmt::format("{}: {}", path.string(), value.error().with_path()));
    return std::move(*value);
}

// (stem, path) of the files ending exactly in ".json", in byte order of the
// stems; a missing directory has none.
Outcome<std::vector<std::pair<std::string, fs::path>>> list_json_files(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    // With an error code this returns false for a missing directory instead of throwing, so a
    // package may leave out any content directory.
    if (!fs::is_directory(dir, ec)) return files;
    fs::directory_iterator it(dir, ec);
    if (ec) return Failure(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        std::error_code file_ec;
        // The match is case-sensitive: "a.JSON" is passed over, while "order.placed.json" is taken
        // with the stem "order.placed". A link to a regular file counts as one. An entry whose
        // type can't be read is skipped.
        if (path.extension().string() != ".json" || !it->is_regular_file(file_ec)) continue;
        files.emplace_back(path.stem().string(), path);
    }
    // An iterator that fails to advance becomes equal to the end iterator, so the loop can finish
    // without reaching its break. Without this check a partial list would pass for the whole
    // directory.
    if (ec) return Failure(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
    // Directory order is unspecified. Sorting makes the item order in the bundle depend on the
    // file names alone.
    std::sort(files.begin(), files.end());
    return files;
}

// Ties an item's identity to its file name, changing `doc` in place. apps/b-app.json holding null
// becomes {"id":"b-app"}, while examples/x.json holding "id":"y" is refused.
Outcome<void> check_file_key(nlohmann::json& doc, const fs::path& path, const std::string& stem,
                             const std::string& key) {
    if (doc.is_null()) doc = nlohmann::json::object();
    if (!doc.is_object()) return Failure(fmt::format("{}: must hold a JSON object", path.string()));
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) {
        if (it->get_ref<const std::string&>() != stem)
            return Failure(fmt::format("{}: `{}` is '{}' but the file is named '{}.json'", path.string(), key,
                                       it->get_ref<const std::string&>(), stem));
        return {};
    }
    // Reached when the member is missing and also when it is not a string: "id": 5 in x.json is
    // replaced by "x".
    doc[key] = stem;
    return {};
}

// Replaces the file whole: a failed write leaves the earlier file (for
// `sign` without -o the only copy of the package) as it was.
Outcome<void> write_bundle_file(const Envelope& envelope, const std::string& path) {
    core::AtomicWriteOptions options;
    options.backup = false;
    if (auto written = core::write_file_atomic(path, packages::envelope_file_text(envelope), options); !written)
        return Failure(fmt::format("cannot write {}: {}", path, written.error().message));
    return {};
}

// A parsed bundle with the exact bytes it came from. info needs those bytes for its hash and size,
// since writing the envelope out again could give different text.
struct Bundle {
    Envelope envelope;
    std::string text;
};

// A read failure is given the path here; a parse failure keeps the parser's message without it.
Outcome<Bundle> read_bundle_file(const std::string& path) {
    auto text = read_bytes(path);
    if (!text) return Failure(fmt::format("cannot read {}: {}", path, text.error()));
    auto envelope = Envelope::parse(*text);
    if (!envelope) return Failure(envelope.error().message);
    return Bundle{std::move(*envelope), std::move(*text)};
}

// The payload is a typed reading of the envelope, used for the content checks and the printed
// names. Signing and signature checks work on the envelope itself.
Outcome<Payload> read_payload(const Envelope& envelope) {
    auto payload = Payload::from_envelope(envelope);
    if (!payload) return Failure(payload.error().message);
    return std::move(*payload);
}

// Needs exactly one key source. The two errors for none or both come before any file or variable
// is read.
Outcome<core::KeyPair> load_signing_key(const Parsed& args, const EnvLookup& env) {
    const std::string* file = args.option("--key");
    const std::string* var = args.option("--key-env");
    if (!file && !var) return Failure("a signing key is required: --key FILE or --key-env VAR");
    if (file && var) return Failure("give --key or --key-env, not both");
    if (file) {
        auto bytes = read_bytes(*file);
        if (!bytes) return Failure(fmt::format("cannot read the signing key {}: {}", *file, bytes.error()));
        // The bytes go to the parser as read, with no trimming or text check, so a binary DER key
        // made by openssl loads as well as the text file keygen writes.
        auto key = core::parse_signing_key(std::string_view(*bytes));
        if (!key) return Failure(fmt::format("{}: {}", *file, key.error().message));
        return *key;
    }
    auto text = env(*var);
    // A value that is not valid UTF-8 is reported in the same way as a missing variable. The
    // message names the variable and never shows its content.
    if (!text || !core::is_valid_utf8(*text)) return Failure(fmt::format("environment variable {} is not set", *var));
    auto key = core::parse_signing_key(std::string_view(*text));
    if (!key) return Failure(fmt::format("{}: {}", *var, key.error().message));
    return *key;
}

// Refuses an existing target first, then makes the key, and touches the disk only once the key is
// ready.
Outcome<int> keygen(const Parsed& args, std::ostream& out) {
    const std::string* path = args.option("-o");
    if (!path) return Failure("keygen needs --out FILE");
    std::error_code ec;
    // symlink_status doesn't follow links, so a link that leads nowhere also counts as an existing
    // file. When the lookup itself fails, the run goes on and the later steps report the trouble.
    if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec)
        return Failure(fmt::format("{} already exists; refusing to overwrite a signing key", *path));
    auto generated = core::generate_key_pair();
    if (!generated) return Failure("random generator failed");
    // The new key is encoded and parsed back before anything is written, so a key that doesn't
    // parse fails here and leaves neither a file nor a directory.
    const auto document = core::pkcs8_v2_document(*generated);
    auto key = core::parse_signing_key(std::span<const std::uint8_t>(document));
    if (!key) return Failure(key.error().message);
    const fs::path parent = fs::path(*path).parent_path();
    // A bare file name has an empty parent, and there is no directory to create for it.
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return Failure(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
    }
    const std::string text = core::signing_key_file_text(*key);
    if (auto written = core::create_file_exclusive(*path, text, 0600); !written)
        return Failure(fmt::format("cannot write {}: {}", *path, written.error().message));
    const std::string public_key = public_key_text(*key);
    // Only the public half is printed. `<key id>` is printed literally for the user to fill in,
    // since a key has no id until sign is given one.
    out << "Signing key written to " << *path << "\n"
        << "Public key: " << public_key << "\n\n"
        << "To trust it on an instance:\n\n"
        << "packages:\n"
        << "  trusted_publishers:\n"
        << "    - id: <key id>\n"
        << "      public_key: " << public_key << "\n";
    return 0;
}

// The members a record knows; the others are not carried into the package
// (the file reader refuses unknown keys, an author's directory may hold them).
nlohmann::json known_members(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    // A value that is not an object goes through unchanged, so that the record reader reports the
    // wrong type.
    if (!doc.is_object()) return doc;
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : keys) {
        // An absent member stays absent rather than becoming null, which leaves the reader to
        // apply a default or report it missing.
        if (auto it = doc.find(key); it != doc.end()) kept[key] = *it;
    }
    return kept;
}

// Adds one file to the list for its kind. The last branch takes whatever is not named above it, so
// a new kind in pack's list needs its own branch here or it is stored as an OpenAPI document.
Outcome<void> add_item(packages::Contents& contents, std::string_view kind, const std::string& stem,
                       const fs::path& path, nlohmann::json doc) {
    // OpenAPI documents are left out: their id comes from the stem alone, and no member is written
    // into the author's document.
    if (kind == "subflows" || kind == "examples" || kind == "apps" || kind == "events") {
        if (auto keyed = check_file_key(doc, path, stem, kind == "events" ? "name" : "id"); !keyed)
            return Failure(keyed.error());
    }
    if (kind == "subflows") {
        auto subflow =
            core::read_json_value<packages::Subflow>(known_members(doc, {"id", "title", "description", "nodes", "edges"}));
        if (!subflow) return Failure(fmt::format("{}: {}", path.string(), subflow.error().with_path()));
        contents.subflows.push_back(std::move(*subflow));
    } else if (kind == "examples") {
        // Examples, apps and events are carried whole, unknown members included; subflows alone
        // are cut down to a known set. Judging the content is left to validate_package.
        contents.examples.push_back(std::move(doc));
    } else if (kind == "apps") {
        contents.apps.push_back(std::move(doc));
    } else if (kind == "events") {
        contents.events.push_back(std::move(doc));
    } else {
        packages::Spec spec;
        spec.id = stem;
        // The title is optional at this point. Without a string at info.title, spec.title keeps
        // its initial value and the document is still added. This has to run before `doc` is moved
        // from below.
        if (doc.is_object()) {
            auto info = doc.find("info");
            if (info != doc.end() && info->is_object()) {
                auto title = info->find("title");
                if (title != info->end() && title->is_string()) spec.title = title->get<std::string>();
            }
        }
        spec.spec = std::move(doc);
        contents.openapi.push_back(std::move(spec));
    }
    return {};
}

// Every file is read and the whole package validated before the bundle is written, so a refused
// package leaves no output and an earlier bundle untouched.
Outcome<int> pack(const Parsed& args, std::ostream& out) {
    if (args.positional.empty()) return Failure("a package directory is required");
    const fs::path dir = args.positional.front();
    auto manifest_doc = read_json_file(dir / "manifest.json");
    if (!manifest_doc) return Failure(manifest_doc.error());
    auto manifest = core::read_json_value<packages::Manifest>(known_members(
        *manifest_doc, {"name", "version", "title", "description", "author", "license", "requires", "homepage"}));
    if (!manifest) return Failure("manifest.json: " + manifest.error().with_path());
    Payload payload;
    payload.manifest = std::move(*manifest);
    // This order decides which bad file is reported first, since the first failure ends the run.
    for (std::string_view kind : {"subflows", "examples", "apps", "openapi", "events"}) {
        auto files = list_json_files(dir / kind);
        if (!files) return Failure(files.error());
        for (const auto& [stem, path] : *files) {
            auto doc = read_json_file(path);
            if (!doc) return Failure(doc.error());
            if (auto added = add_item(payload.contents, kind, stem, path, std::move(*doc)); !added)
                return Failure(added.error());
        }
    }
    // A set value means refusal. The author gets one line per problem here, where sign and verify
    // print a single line.
    if (auto problem = validate_package(payload, packages::program_version()))
        return Failure(package_error_lines(*problem));
    // The signature and key id are left unset, which is what makes the result an unsigned bundle.
    Envelope envelope;
    envelope.format = std::string(packages::kPackageFormat);
    envelope.payload = packages::payload_to_json(payload);
    const std::string* given = args.option("-o");
    // The default name is relative to the working directory, not to the package directory. Name
    // "com.example.pack" and version "1.0.0" give com.example.pack-1.0.0.kelmpkg.json.
    const std::string path =
        given ? *given : fmt::format("{}-{}.kelmpkg.json", payload.manifest.name, payload.manifest.version);
    if (auto written = write_bundle_file(envelope, path); !written) return Failure(written.error());
    out << "Packed " << payload.manifest.name << " " << payload.manifest.version << " (unsigned) -> " << path << "\n";
    return 0;
}

// The write comes last: invalid contents, an unreadable key or a refused key id all return before
// it, which matters because the default target is the input file.
Outcome<int> sign(const Parsed& args, std::ostream& out, const EnvLookup& env) {
    auto path = bundle_path_arg(args.positional);
    if (!path) return Failure(path.error().message);
    auto bundle = read_bundle_file(*path);
    if (!bundle) return Failure(bundle.error());
    auto payload = read_payload(bundle->envelope);
    if (!payload) return Failure(payload.error());
    if (auto problem = validate_package(*payload, packages::program_version()))
        return Failure(package_error_text(*problem));
    const std::string* given_id = args.option("--key-id");
    // The default id names the embedded key. Signing under it with some other key succeeds here,
    // but verify then reports FAILED.
    const std::string key_id = given_id ? *given_id : std::string(default_key_id());
    auto key = load_signing_key(args, env);
    if (!key) return Failure(key.error());
    // Changes the envelope in memory only. A malformed key id such as "Bad Id" is refused here.
    if (auto signed_ = packages::sign_envelope(bundle->envelope, *key, key_id); !signed_)
        return Failure(signed_.error().message);
    const std::string* given = args.option("-o");
    const std::string target = given ? *given : *path;
    if (auto written = write_bundle_file(bundle->envelope, target); !written) return Failure(written.error());
    out << "Signed " << payload->manifest.name << " " << payload->manifest.version << " with key '" << key_id
        << "' -> " << target << "\n";
    return 0;
}

// Status 1 is for a bundle that was read but fails the content or signature check. One that can't
// be read or parsed, or a bad key option, returns a Failure and so ends as status 2.
Outcome<int> verify(const Parsed& args, std::ostream& out, std::ostream& err) {
    auto path = bundle_path_arg(args.positional);
    if (!path) return Failure(path.error().message);
    auto bundle = read_bundle_file(*path);
    if (!bundle) return Failure(bundle.error());
    auto keyring = packages::Keyring::official();
    // Without --public-key a given --key-id is not looked at. The extra key joins the embedded one
    // for this call and is stored nowhere.
    if (const std::string* public_key = args.option("--public-key")) {
        const std::string* key_id = args.option("--key-id");
        if (!key_id) return Failure("--public-key needs --key-id");
        auto with = keyring.with_key(*key_id, *public_key);
        if (!with) return Failure(with.error().message);
        keyring = std::move(*with);
    }
    auto payload = read_payload(bundle->envelope);
    if (!payload) return Failure(payload.error());
    const auto& manifest = payload->manifest;
    // Contents are checked before the signature, so a bundle that fails both is reported as
    // "invalid", not "FAILED".
    if (auto problem = validate_package(*payload, packages::program_version())) {
        err << "invalid: " << package_error_text(*problem) << "\n";
        return 1;
    }
    // An error here means a signature that doesn't hold. No signature and an unknown signer are
    // ordinary results, told apart in the switch.
    auto trust = packages::verify_envelope(bundle->envelope, keyring);
    if (!trust) {
        err << "FAILED: " << trust.error().message << "\n";
        return 1;
    }
    // There is no default label, so compilers can warn when a new TrustKind is not handled; until
    // it is, the return after the switch counts it as a failure.
    switch (trust->kind) {
        case packages::TrustKind::official:
        case packages::TrustKind::trusted:
            out << "OK: " << manifest.name << " " << manifest.version << " is signed by '" << trust->key_id.value_or("")
                << "' (" << trust->word() << ")\n";
            return 0;
        case packages::TrustKind::unsigned_file:
            out << manifest.name << " " << manifest.version << " is NOT signed\n";
            return 3;
        case packages::TrustKind::unknown_signer: {
            const std::string key_id = trust->key_id.value_or("");
            out << fmt::format("{} {} is signed with key '{}', which is not known here (pass --public-key B64 "
                               "--key-id {})\n",
                               manifest.name, manifest.version, key_id, key_id);
            return 3;
        }
    }
    return 1;
}

// Checks neither contents nor signature, so it also describes an altered bundle. "signed" says
// only that a signature is present.
Outcome<int> info(const Parsed& args, std::ostream& out) {
    auto path = bundle_path_arg(args.positional);
    if (!path) return Failure(path.error().message);
    auto bundle = read_bundle_file(*path);
    if (!bundle) return Failure(bundle.error());
    auto payload = read_payload(bundle->envelope);
    if (!payload) return Failure(payload.error());
    const auto& m = payload->manifest;
    const auto& e = bundle->envelope;
    // An absent homepage or key id appears as null instead of being left out, so the set of
    // members is fixed. The hash and size are those of the file's bytes as read.
    const nlohmann::json summary = {
        {"name", m.name},
        {"version", m.version},
        {"title", m.title},
        {"description", m.description},
        {"author", m.author},
        {"license", m.license},
        {"requires", m.requires_version},
        {"homepage", m.homepage ? nlohmann::json(*m.homepage) : nlohmann::json()},
        {"sha256", core::sha256_hex(bundle->text)},
        {"size", bundle->text.size()},
        {"signed", e.signature.has_value()},
        {"key_id", e.key_id ? nlohmann::json(*e.key_id) : nlohmann::json()},
        {"contents", packages::content_counts(payload->contents)},
    };
    out << core::to_json_text(summary) << "\n";
    return 0;
}

// Loads the key just as sign does, so a key that prints here is one that sign can load.
Outcome<int> pubkey(const Parsed& args, std::ostream& out, const EnvLookup& env) {
    auto key = load_signing_key(args, env);
    if (!key) return Failure(key.error());
    out << public_key_text(*key) << "\n";
    return 0;
}

}  // namespace

// A variable that is set but empty gives an empty string, not nullopt. It therefore reaches the
// key parser instead of being reported as not set.
EnvLookup process_env_lookup() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

// Writes to the streams only for results and usage; a Failure is returned unprinted, for the
// caller to show.
std::expected<int, std::string> package_command(std::span<const std::string> args, std::ostream& out,
                                                std::ostream& err, const EnvLookup& env) {
    if (args.empty()) {
        err << kPackageUsage;
        return 2;
    }
    const std::string& command = args.front();
    // Help is known only as the first argument; `pack -h` is an unknown option.
    if (command == "-h" || command == "help" || command == "--help") {
        out << kPackageUsage;
        return 0;
    }
    // Options are parsed before the command name is checked, so `frob --key` complains about the
    // missing value, not about "frob".
    auto parsed = parse_args(args.subspan(1));
    if (!parsed) return Failure(parsed.error());
    if (command == "keygen") return keygen(*parsed, out);
    if (command == "pubkey") return pubkey(*parsed, out, env);
    if (command == "pack") return pack(*parsed, out);
    if (command == "sign") return sign(*parsed, out, env);
    if (command == "verify") return verify(*parsed, out, err);
    if (command == "info") return info(*parsed, out);
    std::string usage = kPackageUsage;
    usage.pop_back();
    return Failure(fmt::format("unknown package command '{}'\n\n{}", command, usage));
}

// Every failure message becomes status 2, which keeps it apart from the 1 and 3 that verify
// returns.
int run_package_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err, const EnvLookup& env) {
    auto status = package_command(args, out, err, env);
    if (!status) err << "error: " << status.error() << "\n";
    out.flush();
    err.flush();
    return status ? *status : 2;
}

}  // namespace kelm::package_tools
