// The installed-package index: `packages.json` (one record per package)
// and `packages/<name>.json` (the verified file) in the data directory,
// and in memory one immutable map per state, swapped whole under a
// read-write lock. Changes run one at a time under `changes()`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "packages/package_file.hpp"

namespace kelm::packages {

struct OwnedApp {
    std::string id;
    // The app's revision right after the package wrote it; a later one
    // means somebody edited the app since.
    std::uint64_t rev = 0;
};

// What a package added to the instance.
struct Owned {
    std::vector<std::string> events;
    std::vector<std::string> openapi;
    std::vector<OwnedApp> apps;
};

struct Record {
    Manifest manifest;
    std::string trust;
    std::optional<std::string> key_id;
    // SHA-256 of the canonical payload.
    std::string sha256;
    std::string source;
    std::int64_t installed_at = 0;
    std::string installed_by;
    Owned owned;
};

struct Index {
    std::uint32_t schema = 1;
    std::map<std::string, Record> packages;
};

struct InstalledPackage {
    Record record;
    // None while active; else why not.
    std::optional<std::string> inactive;
    std::shared_ptr<const Payload> payload;
};

using PackageMap = std::map<std::string, std::shared_ptr<const InstalledPackage>>;
using PackageMapRef = std::shared_ptr<const PackageMap>;

class PackageIndex {
public:
    // Without a data directory nothing is ever written.
    explicit PackageIndex(std::optional<std::filesystem::path> data_dir = std::nullopt, PackageMap entries = {});

    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    std::shared_ptr<const InstalledPackage> get(std::string_view name) const;
    PackageMapRef snapshot() const;
    // Only a holder of `changes()`, after the map was saved.
    void replace_entries(PackageMap entries);
    std::mutex& changes() { return changes_; }

private:
    std::optional<std::filesystem::path> data_dir_;
    mutable std::shared_mutex entries_mutex_;
    PackageMapRef entries_;
    std::mutex changes_;
};

// The process-wide index; read before start-up loads it, it is an empty
// one without data directory, which then stays.
core::StoreSlot<PackageIndex>& package_index_slot();
std::shared_ptr<PackageIndex> package_index();

struct StoredBundle {
    std::string name;
    const Envelope& envelope;
};

// Writes the bundle's file (when given) before `packages.json`, so the
// index never names a file that was not written.
Result<void> save_package_index(const PackageIndex& index, const PackageMap& entries,
                                const std::optional<StoredBundle>& bundle = std::nullopt);

// The writing forms: indented, no final line feed.
std::string index_text(const Index& index);
Result<Index> read_index(std::string_view text);

// The description the packages API shows; `warning` is true for unsigned
// and unknown-signer records.
nlohmann::json package_to_json(const InstalledPackage& package);

// Replaces `path` whole, making its directory first; the texts "cannot
// create {dir}: …", "cannot write {tmp}: …", "cannot replace {path}: …".
// `ops`: where the file calls go (tests fail one); none: the system's.
Result<void> replace_store_file(const std::filesystem::path& path, std::string_view bytes,
                                core::FileOps* ops = nullptr);

}  // namespace kelm::packages
