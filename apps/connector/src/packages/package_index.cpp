/*
 * Keeps the installed packages in memory, saves them under the data directory and describes them
 * as JSON. Readers take a shared pointer to an immutable map, and a change swaps in a whole new
 * map, so a reader keeps a consistent view without holding a lock. Saving is separate from
 * swapping: save_package_index() writes the bundle and then the index file, and does not touch the
 * map in memory. Without a data directory, saving succeeds and writes nothing.
 */
#include "packages/package_index.hpp"

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text_file.hpp"
#include "packages/package_index_records.hpp"
#include "packages/trust.hpp"

namespace kelm::packages {

PackageIndex::PackageIndex(std::optional<std::filesystem::path> data_dir, PackageMap entries)
    : data_dir_(std::move(data_dir)), entries_(std::make_shared<const PackageMap>(std::move(entries))) {}

// The lock covers just the copy of the pointer. The map it points to is const, so it can be read
// after the lock is gone, even while a newer one is swapped in.
PackageMapRef PackageIndex::snapshot() const {
    std::shared_lock lock(entries_mutex_);
    return entries_;
}

// Gives null for an unknown name. The returned pointer shares ownership, so the package stays
// valid after it has been removed or replaced in the index.
std::shared_ptr<const InstalledPackage> PackageIndex::get(std::string_view name) const {
    const PackageMapRef map = snapshot();
    const auto it = map->find(std::string(name));
    return it == map->end() ? nullptr : it->second;
}

// Takes the complete new map, not a difference. Callers that build it from a snapshot must take
// turns, or the later swap would drop the earlier change. The map is allocated before locking, so
// readers wait for a pointer swap at most.
void PackageIndex::replace_entries(PackageMap entries) {
    auto next = std::make_shared<const PackageMap>(std::move(entries));
    std::unique_lock lock(entries_mutex_);
    entries_.swap(next);
    // The old map is released after the lock, by `next`.
}

core::StoreSlot<PackageIndex>& package_index_slot() {
    // Built on the first call, once even with several threads. The lambda supplies a default index
    // for when none has been set.
    static core::StoreSlot<PackageIndex> slot(
        []() -> Result<std::shared_ptr<PackageIndex>> { return std::make_shared<PackageIndex>(); });
    return slot;
}

std::shared_ptr<PackageIndex> package_index() {
    // The fallback cannot fail.
    return *package_index_slot().get();
}

// Creates missing parent folders, replaces the file atomically without a backup, and rewrites a
// failure into one of three messages: cannot create, cannot replace or cannot write. `ops` is
// handed to the writer for its file operations.
Result<void> replace_store_file(const std::filesystem::path& path, std::string_view bytes, core::FileOps* ops) {
    const auto dir = path.parent_path();
    // A bare file name has an empty parent, and there is then no folder to create.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    auto written = core::write_file_atomic(path, bytes, {.backup = false, .ops = ops});
    if (written) return {};
    const Error& e = written.error();
    std::string reason;
    // Joins the causes from first to last: "a" and "b" give "a: b".
    for (const auto& c : e.causes) reason += (reason.empty() ? "" : ": ") + c;
    // Relies on the wording of the file writer's message; if that changes, a failed replacement
    // would be reported as a failed write.
    if (e.message.starts_with("could not replace"))
        return fail(fmt::format("cannot replace {}: {}", path.string(), reason));
    // The temporary file the failing step named, or the target when it
    // could not even be made.
    std::string temporary = path.string();
    // Takes the text between the first and the last quote, so a path with an apostrophe in it
    // stays whole. With no quotes, or a single one, the target path is kept.
    if (const auto open = e.message.find('\''); open != std::string::npos) {
        if (const auto close = e.message.rfind('\''); close > open) temporary = e.message.substr(open + 1, close - open - 1);
    }
    if (temporary == path.string()) temporary += ".tmp";
    return fail(fmt::format("cannot write {}: {}", temporary, reason));
}

std::string index_text(const Index& index) {
    std::string out;
    core::JsonWriter w(out, 2);
    core::write(w, index);
    return out;
}

Result<Index> read_index(std::string_view text) {
    return core::read_json_text<Index>(text);
}

// The bundle goes first, so the index never records a package whose file has not been written. If
// the bundle fails, the index file is left as it was.
Result<void> save_package_index(const PackageIndex& index, const PackageMap& entries,
                                const std::optional<StoredBundle>& bundle) {
    if (!index.data_dir()) return {};
    const auto& dir = *index.data_dir();
    std::filesystem::path bundle_path;
    std::optional<std::string> earlier_bundle;
    if (bundle) {
        bundle_path = dir / "packages" / (bundle->name + ".json");
        // Must be read before the next step overwrites it; the rollback needs these bytes.
        if (auto bytes = core::read_file_bytes(bundle_path.string())) earlier_bundle = std::move(*bytes);
        if (auto r = replace_store_file(bundle_path, envelope_text(bundle->envelope)); !r) return r;
    }
    Index file;
    // Only the record is saved here; the payload lives in the package's own file.
    for (const auto& [name, package] : entries) file.packages.emplace(name, package->record);
    auto written = replace_store_file(dir / "packages.json", index_text(file));
    if (!written && bundle) {
        // The index still holds the earlier bundle's digest: with the new
        // file beside it the installed version would read as changed on
        // disk at the next start and stop providing anything.
        std::error_code ec;
        // Puts the old bundle back, or removes the new one if there was no earlier content. The
        // outcome of this is dropped on purpose: the caller gets the index failure that started
        // it.
        if (earlier_bundle)
            (void)replace_store_file(bundle_path, *earlier_bundle);
        else
            std::filesystem::remove(bundle_path, ec);
    }
    return written;
}

namespace {

// Gives the member if it is a string and null otherwise, so a title of 5 is shown as null. Items
// are raw JSON and may not even be objects.
nlohmann::json description_text(const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return nullptr;
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? *it : nlohmann::json(nullptr);
}

// Like description_text(), but passes a value of any type through, so an unusual id is still
// visible.
nlohmann::json description_member(const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return nullptr;
    const auto it = item.find(key);
    return it != item.end() ? *it : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json package_to_json(const InstalledPackage& package) {
    const Record& r = package.record;
    const Manifest& m = r.manifest;
    const auto trust = Trust::from_record(r);
    // The optional is tested before it is read. An unsigned file and an unknown signer both raise
    // the warning.
    const bool warning =
        trust && (trust->kind == TrustKind::unsigned_file || trust->kind == TrustKind::unknown_signer);
    // All five lists are made up front, so a package without a payload still shows them as [] and
    // not as missing keys.
    nlohmann::json contents = {{"subflows", nlohmann::json::array()}, {"examples", nlohmann::json::array()},
                               {"apps", nlohmann::json::array()},     {"openapi", nlohmann::json::array()},
                               {"events", nlohmann::json::array()}};
    if (package.payload) {
        const Contents& c = package.payload->contents;
        // For package com.a.b and item s, the subflow reference is "pkg:com.a.b/s"; an openapi
        // item o gets the dotted name "com.a.b.o".
        for (const auto& s : c.subflows)
            contents["subflows"].push_back({{"id", s.id},
                                            {"ref", fmt::format("pkg:{}/{}", m.name, s.id)},
                                            {"title", s.title},
                                            {"description", s.description}});
        for (const auto& e : c.examples)
            contents["examples"].push_back({{"id", description_member(e, "id")}, {"title", description_text(e, "title")}});
        for (const auto& a : c.apps)
            contents["apps"].push_back({{"id", description_member(a, "id")}, {"title", description_text(a, "title")}});
        for (const auto& s : c.openapi)
            contents["openapi"].push_back({{"id", s.id},
                                           {"name", fmt::format("{}.{}", m.name, s.id)},
                                           {"title", s.title ? nlohmann::json(*s.title) : nlohmann::json(nullptr)}});
        for (const auto& e : c.events)
            contents["events"].push_back({{"name", description_member(e, "name")}, {"title", description_text(e, "title")}});
    }
    // Absent optionals are written as null, so the set of keys is the same for all packages.
    // `active` is derived: it is true when no inactive reason is held.
    return {{"name", m.name},
            {"version", m.version},
            {"title", m.title},
            {"description", m.description},
            {"author", m.author},
            {"license", m.license},
            {"requires", m.requires_version},
            {"homepage", m.homepage ? nlohmann::json(*m.homepage) : nlohmann::json(nullptr)},
            {"trust", r.trust},
            {"key_id", r.key_id ? nlohmann::json(*r.key_id) : nlohmann::json(nullptr)},
            {"sha256", r.sha256},
            {"warning", warning},
            {"source", r.source},
            {"installed_at", r.installed_at},
            {"installed_by", r.installed_by},
            {"active", !package.inactive},
            {"inactive_reason", package.inactive ? nlohmann::json(*package.inactive) : nlohmann::json(nullptr)},
            {"contents", std::move(contents)}};
}

}  // namespace kelm::packages
