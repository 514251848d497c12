// What the install tests and the benchmark share: a temporary data
// directory with the real event catalogue, app store and package index in
// it, signing keys made by openssl, and package files made by the
// `package` command from a directory written out of one JSON description.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/store/apps_file.hpp"
#include "events/event_catalogue.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "package_tools/package_command.hpp"
#include "package_tools/package_targets.hpp"
#include "packages/package_context.hpp"
#include "packages/package_file.hpp"
#include "packages/package_index.hpp"
#include "packages/public_key.hpp"
#include "test_support/scratch_dir.hpp"

namespace kelm::package_tools::testing {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the bytes are written out before a later command opens the file.
inline void spill(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs one command and collects stdout and stderr together in `output`, dropping what it held
// before. Returns the exit code, or -1 when the pipe cannot be opened or the command did not exit
// normally, for example when a signal ended it.
inline int run_shell(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the package command in this process, not through a shell, so arguments need no quoting. A
// non-zero result becomes an exception carrying the command's error text; otherwise what it
// printed is returned.
inline std::string package_cli(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    if (run_package_cli(args, out, err) != 0)
        throw std::runtime_error(fmt::format("package {}: {}", fmt::join(args, " "), err.str()));
    return out.str();
}

class TempDir : public kelm::test_support::ScratchDir {
public:
    explicit TempDir(std::string_view label) : ScratchDir(label) {}
};

// An Ed25519 key openssl made, and its public half as the package command
// prints it.
struct SigningKey {
    // The private key in DER form, passed to the command as `--key`.
    fs::path file;
    std::string public_key;
};

// Writes a new private key to `file`, whose directory must already exist, and needs openssl on the
// path. Each call makes a different key, so tests must compare with the returned value and not
// with a fixed text.
inline SigningKey openssl_key(const fs::path& file) {
    std::string output;
    if (run_shell(fmt::format("openssl genpkey -algorithm ed25519 -outform DER -out {}", file.string()), output) != 0)
        throw std::runtime_error("openssl genpkey: " + output);
    // The command's line ending is cut off, so the text can be put into settings or parsed as a
    // bare key.
    std::string pub = package_cli({"pubkey", "--key", file.string()});
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
    return SigningKey{file, pub};
}

// A package directory as one value: `manifest` (over sound defaults) and
// the lists `subflows`, `examples`, `apps`, `events` (each item a file
// named after its id or name) and the object `openapi` (id to document).
inline nlohmann::json package_doc(const std::string& name, const std::string& version) {
    // Each list is present even when empty, because PackageBench::file reads them with at(), which
    // throws on a missing key.
    return {{"manifest",
             {{"name", name},
              {"version", version},
              {"title", "Pack"},
              {"description", "Things for tests."},
              {"author", "Acme"},
              {"license", "MIT"},
              {"requires", "2.0.0"}}},
            {"subflows", nlohmann::json::array()},
            {"examples", nlohmann::json::array()},
            {"apps", nlohmann::json::array()},
            {"events", nlohmann::json::array()},
            {"openapi", nlohmann::json::object()}};
}

// The smallest working sub-flow: its input is joined straight to its output, with no node between
// them.
inline nlohmann::json passing_subflow(const std::string& id) {
    return {{"id", id},
            {"title", "Pass " + id},
            {"nodes", {{{"id", "in"}, {"type", "subflow_in"}}, {{"id", "out"}, {"type", "subflow_out"}}}},
            {"edges", {{{"from", "in"}, {"to", "out"}}}}};
}

// The example fits the schema: `id` is the one required property, and the example gives it as a
// string.
inline nlohmann::json event_type(const std::string& name) {
    return {{"name", name},
            {"title", "Type " + name},
            {"description", "A test event."},
            {"owner", "Tests"},
            {"object", "order"},
            {"version", 1},
            {"schema", {{"type", "object"}, {"required", {"id"}}, {"properties", {{"id", {{"type", "string"}}}}}}},
            {"example", {{"id", "o-1"}}}};
}

inline nlohmann::json app_def(const std::string& id, const std::string& title = "Board",
                              const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json app = {
        {"id", id},
        {"title", title},
        {"pages",
         nlohmann::json::array({{{"id", "home"}, {"title", "Home"}, {"components", nlohmann::json::array()}}})}};
    // A shallow merge made last: a key in `extra` replaces the whole default value. An `extra`
    // with `title` wins over the argument, and one with `pages` drops the default home page
    // instead of adding to it.
    app.update(extra);
    return app;
}

inline nlohmann::json example_doc(const std::string& id) {
    return {{"id", id},
            {"title", "Example " + id},
            {"audience", "plant"},
            {"purpose", "Shows things."},
            {"description", "A source and a sink."},
            {"runs", {{"mode", "ready"}, {"note", "Runs as is."}}},
            {"flow", {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}}}};
}

// Describes one operation, `create`, as POST on /orders; only the title varies between documents.
inline nlohmann::json openapi_doc(const std::string& title) {
    return {
        {"openapi", "3.0.0"},
        {"info", {{"title", title}, {"version", "1"}}},
        {"paths",
         {{"/orders", {{"post", {{"operationId", "create"}, {"responses", {{"200", {{"description", "ok"}}}}}}}}}}}};
}

// A fixture for whole package operations. Tests make a file with file(), pass it on with context()
// and `targets`, and call reopen() to see what survived on disk. The members are public so that a
// test can change settings or stores between steps.
class PackageBench {
    // First: it outlives the stores kept in it.
    TempDir work_{"packages-install"};

public:
    // The data directory must exist before the stores load from it, and the keys before the
    // settings that name them. The three keys differ in standing: official is parsed into
    // `builtin`, acme is listed as a trusted publisher, and stranger is in neither place.
    PackageBench() {
        fs::create_directories(data_dir());
        official = openssl_key(work_.path() / "official.der");
        acme = openssl_key(work_.path() / "acme.der");
        stranger = openssl_key(work_.path() / "stranger.der");
        builtin = packages::parse_public_key(official.public_key).value();
        settings.trusted_publishers = {{"acme-1", acme.public_key}};
        reopen();
    }

    fs::path data_dir() const { return work_.path() / "data"; }

    // The stores of the data directory read anew, as after a restart; the
    // OpenAPI registry stays.
    void reopen() {
        // New store objects replace the old ones in `targets`. A copy of `targets` taken earlier
        // still holds the previous stores, so take it again after a reopen.
        targets.index = std::make_shared<packages::PackageIndex>(data_dir());
        targets.live.event_catalogue = events::EventCatalogue::load(data_dir() / "events");
        targets.live.app_store = apps::AppsFile::load(data_dir()).value();
        if (!targets.live.openapi_registry)
            targets.live.openapi_registry = std::make_shared<pipeline::openapi::OpenApiRegistry>();
    }

    // With no deployed flow the context holds a null pointer, and uninstall_package_task then
    // skips its in-use check. Pass a flow to exercise that refusal.
    packages::PackageContext context(std::shared_ptr<const pipeline::model::FlowDoc> deployed = nullptr) const {
        return packages::PackageContext{.installed_by = "ana",
                                        .source = "upload",
                                        .settings = settings,
                                        .running = packages::program_version(),
                                        .deployed_flow = std::move(deployed)};
    }

    // `signer`: "" unsigned, "official" (key id kelmco-1), "acme" (acme-1),
    // or "stranger" (stranger-1, a key nobody configured).
    packages::Envelope file(const nlohmann::json& doc, const std::string& signer = "official",
                            std::optional<std::string> key_id = std::nullopt) {
        // Each call packs from a new directory, pkg-1, pkg-2 and so on, so files of an earlier
        // package cannot slip into a later one.
        const fs::path dir = work_.path() / fmt::format("pkg-{}", ++made_);
        const auto& manifest = doc.at("manifest");
        spill(dir / "manifest.json", manifest.dump());
        for (const char* kind : {"subflows", "examples", "apps"})
            for (const auto& item : doc.at(kind))
                spill(dir / kind / (item.at("id").get<std::string>() + ".json"), item.dump());
        for (const auto& item : doc.at("events"))
            spill(dir / "events" / (item.at("name").get<std::string>() + ".json"), item.dump());
        // OpenAPI documents are named after their key in the object, since they have no id member
        // of their own.
        for (const auto& [id, spec] : doc.at("openapi").items()) spill(dir / "openapi" / (id + ".json"), spec.dump());
        const std::string bundle = (dir / "bundle.kelmpkg.json").string();
        package_cli({"pack", dir.string(), "-o", bundle});
        // The sign command names no output file: it signs the bundle in place, and the same path
        // is read back below.
        if (!signer.empty()) {
            // A signer name other than "official" and "acme" falls through to the stranger key.
            const SigningKey& key = signer == "official" ? official : signer == "acme" ? acme : stranger;
            // `key_id` changes only the id written with the signature, not the key used. Signer
            // "stranger" with key id "acme-1" gives a file that names acme's key but was signed
            // with another.
            const std::string id = key_id.value_or(signer == "official" ? "kelmco-1" : signer + "-1");
            package_cli({"sign", bundle, "--key", key.file.string(), "--key-id", id});
        }
        return packages::Envelope::parse(slurp(bundle)).value();
    }

    SigningKey official;
    SigningKey acme;
    SigningKey stranger;
    // The parsed public half of `official`, for calls that take the built-in publisher key as an
    // argument.
    packages::PublisherKey builtin{};
    release::PackagesConfig settings;
    PackageTargets targets;

private:
    // Count of packages made so far; it numbers their directories.
    int made_ = 0;
};

}  // namespace kelm::package_tools::testing
