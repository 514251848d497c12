// The app store: every app of the instance in `apps.json`, handed to
// readers as an immutable snapshot so that no reader waits for a disk
// write. Each change holds the writer lock from reading the snapshot until
// its save has replaced the file; the snapshot is exchanged only after.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/app_entry.hpp"
#include "apps/store/app_store_error.hpp"
#include "apps/store/apps_doc.hpp"
#include "apps/validate.hpp"
#include "core/store_slot.hpp"

namespace kelm::apps {

class AppsFile {
public:
    using Doc = AppsDoc;
    using Entry = AppEntry;
    using Clock = std::function<std::int64_t()>;  // Unix milliseconds
    // Held by every change from its snapshot to its save.
    using WriterLock = std::unique_lock<std::mutex>;

    template <class T>
    using Outcome = std::expected<T, AppStoreError>;

    struct Stored {
        Entry entry;
        ValidationReport report;
    };

    // The store of `<data_dir>/apps.json`; a missing file is an empty store.
    // The error text is "{path}: {reason}".
    static std::expected<std::shared_ptr<AppsFile>, std::string> load(const std::filesystem::path& data_dir,
                                                                      Clock clock = {});
    // Empty, with no file: a save only exchanges the snapshot.
    static std::shared_ptr<AppsFile> memory(Clock clock = {});

    // The process-wide store; the first use without one sets a memory-only
    // store. Set at most once: false when one is in place already.
    static std::shared_ptr<AppsFile> shared();
    static bool set_shared(std::shared_ptr<AppsFile> store);
    // The slot behind both (tests replace its store).
    static core::StoreSlot<AppsFile>& shared_slot();

    std::shared_ptr<const Doc> snapshot() const;
    std::optional<Entry> get(std::string_view id) const;
    // The first entry, in id order, whose slug is `slug`.
    std::optional<Entry> find_by_slug(std::string_view slug) const;
    nlohmann::json to_value() const;
    const std::optional<std::filesystem::path>& path() const { return path_; }

    WriterLock lock_writer() { return WriterLock(writer_); }
    // Makes `doc` the document on disk, then in memory. The caller holds
    // the writer lock.
    Outcome<void> save(const WriterLock& held, Doc doc);

    // Fails when `slug` is another app's id or slug.
    static Outcome<void> check_slug(const std::map<std::string, Entry>& apps, std::string_view id,
                                    std::string_view slug);

    // Validates `definition` (before any lock) and stores it as the draft of
    // its id; `expected_rev` only counts for an existing entry.
    Outcome<Stored> write_app(const nlohmann::json& definition, std::optional<std::uint64_t> expected_rev,
                              std::string_view by, const AppValidationEnv& env);
    Outcome<Stored> publish(std::string_view id, std::string_view by, const AppValidationEnv& env);
    Outcome<Entry> unpublish(std::string_view id);
    // The published copy becomes the draft again; nothing is validated.
    Outcome<Entry> revert(std::string_view id, std::string_view by);
    // `seeded` keeps the id, so a deleted example stays deleted. With
    // `expected_rev`, an entry at another revision is left and answers stale.
    Outcome<void> remove(std::string_view id, std::optional<std::uint64_t> expected_rev = std::nullopt);

    std::int64_t now_ms() const;

private:
    AppsFile(std::optional<std::filesystem::path> path, Doc doc, Clock clock);

    std::optional<std::filesystem::path> path_;
    Clock clock_;
    mutable std::shared_mutex snapshot_lock_;
    std::shared_ptr<const Doc> snapshot_;
    std::mutex writer_;
};

// A full copy of the entry stored under exactly `id`; the read lock is held
// only to take the snapshot.
std::optional<AppEntry> installed_app_lookup(const AppsFile& store, std::string_view id);

}  // namespace kelm::apps
