/*
 * Holds the instance variables from two sources, the configuration and vars.json, with the file
 * winning where both define a name. Public methods that use the file's values take the store's
 * mutex and call refresh first, which rereads the file when it seems changed; refresh, reload and
 * save rely on that lock being held. Changes go to the file before they reach memory. A separate
 * slot with its own lock holds the store currently in use by the process.
 */
#include "flow/vars/vars_store.hpp"

#include <algorithm>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/module_logger.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/vars/var_value.hpp"

namespace kelm::release::vars {
namespace {

namespace fs = std::filesystem;

// Reads at most this far apart share one look at the file: after a check at 0 s, a get at 0.4 s
// uses the held map, and one at 1 s looks again.
constexpr auto kFileCheckInterval = std::chrono::seconds(1);

// Any failure gives no time, whether the file is missing or cannot be examined; reload tells the
// missing file apart by its status.
std::optional<fs::file_time_type> modification_time(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// This mutex guards only the pointer, not the store behind it, which does its own locking.
struct CurrentSlot {
    std::shared_mutex mutex;
    std::shared_ptr<VarsStore> store;
};

CurrentSlot& current_slot() {
    // Built on first use, and the language makes that first use safe between threads.
    static CurrentSlot slot;
    return slot;
}

}  // namespace

std::string_view var_source_word(VarSource source) {
    switch (source) {
        case VarSource::file: return "file";
        case VarSource::file_override: return "file_override";
        case VarSource::config: break;
    }
    return "config";
}

VarsStore::VarsStore(const fs::path& data_dir, VarMap config_vars, Clock clock)
    : path_(data_dir / "vars.json"), config_vars_(std::move(config_vars)), clock_(std::move(clock)) {}

// Without a path, refresh returns at once and persist refuses, so such a store serves its
// configured values and cannot be changed.
VarsStore::VarsStore(InMemory, VarMap config_vars)
    : config_vars_(std::move(config_vars)), clock_(std::chrono::steady_clock::now) {}

std::shared_ptr<VarsStore> VarsStore::in_memory(VarMap config_vars) {
    return std::shared_ptr<VarsStore>(new VarsStore(InMemory{}, std::move(config_vars)));
}

// The caller must hold mutex_. Unless forced, a loaded store first passes the interval and then
// compares modification times; a store not yet loaded, or marked so by a failed save, goes
// straight to reload.
void VarsStore::refresh(bool force) {
    if (!path_) return;
    const auto now = clock_();
    if (!force && loaded_) {
        if (last_check_ && now - *last_check_ < kFileCheckInterval) return;
        // Noted before the file is examined, so finding it unchanged also starts a new interval.
        last_check_ = now;
        const auto mtime = modification_time(*path_);
        // A file that vanished since it was read empties the map.
        if (!mtime && !file_mtime_) return;
        if (mtime && file_mtime_ && *mtime == *file_mtime_) return;
    } else {
        last_check_ = now;
    }
    // Both are handed over as copies, because reload overwrites the members before it compares
    // against their former state.
    reload(loaded_, file_mtime_);
}

void VarsStore::reload(bool was_loaded, std::optional<fs::file_time_type> previous_mtime) {
    std::error_code ec;
    const auto status = fs::status(*path_, ec);
    // Only a file known to be absent clears the values. Other trouble goes on to the read below,
    // whose failure keeps them.
    if (status.type() == fs::file_type::not_found) {
        file_vars_.clear();
        file_mtime_.reset();
        loaded_ = true;
        return;
    }
    // Taken before the read: if the file changes in between, the older time is remembered and the
    // next check sees a difference.
    const auto mtime = modification_time(*path_);
    auto read = read_vars_file(*path_);
    file_mtime_ = mtime;
    loaded_ = true;
    if (read) {
        file_vars_ = std::move(*read);
        return;
    }
    // The last good values stay; a file already reported is not reported
    // again until it changes.
    if (was_loaded && previous_mtime == mtime) return;
    core::module_logger("kelm_loom::release::vars")->error("vars.json ignored: {}", read.error().chain());
}

void load_vars_file(VarsStore& store, bool force) {
    std::lock_guard lock(store.mutex_);
    store.refresh(force);
}

std::optional<std::string> VarsStore::get(std::string_view name) {
    std::lock_guard lock(mutex_);
    refresh(false);
    if (const auto it = file_vars_.find(std::string(name)); it != file_vars_.end()) return it->second;
    if (const auto it = config_vars_.find(std::string(name)); it != config_vars_.end()) return it->second;
    return std::nullopt;
}

// Takes no lock and does not touch the file, since the configured values are not changed after
// construction.
std::optional<std::string> VarsStore::configured(std::string_view name) const {
    if (const auto it = config_vars_.find(std::string(name)); it != config_vars_.end()) return it->second;
    return std::nullopt;
}

// Gives true when the file already had the name and false when it is new. Name and value are
// checked before the lock, so bad input costs no file access.
VarsResult<bool> VarsStore::set(std::string_view name, std::string_view value) {
    if (!pipeline::model::is_valid_id(name)) {
        return std::unexpected(VarsError::invalid(fmt::format(
            "variable name '{}' is invalid: a letter or '_' followed by letters, digits, '_', '.' or '-' (at most {})",
            name, 64)));
    }
    if (auto checked = check_var_value(value); !checked)
        return std::unexpected(VarsError::invalid(checked.error().message));

    std::lock_guard lock(mutex_);
    // The file is read first, so an override added by hand a moment ago
    // counts as one.
    refresh(true);
    const std::string key(name);
    const bool replaced = file_vars_.contains(key);
    // A configured name can be changed here only if the file already overrides it; a first
    // override cannot be created this way.
    if (!replaced && config_vars_.contains(key)) return std::unexpected(VarsError::defined_in_config());
    // The change is made on a copy, so a failed write leaves the held map as it was.
    VarMap next = file_vars_;
    next[key] = std::string(value);
    if (auto saved = save(std::move(next)); !saved) return std::unexpected(std::move(saved.error()));
    return replaced;
}

// Only the file's entry can go. If the name is also configured, that value shows through again on
// the next get.
VarsResult<void> VarsStore::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    refresh(true);
    const std::string key(name);
    if (!file_vars_.contains(key)) {
        if (config_vars_.contains(key)) return std::unexpected(VarsError::defined_in_config());
        return std::unexpected(VarsError::not_found());
    }
    VarMap next = file_vars_;
    next.erase(key);
    return save(std::move(next));
}

// The held map changes only once the file holds it too.
VarsResult<void> VarsStore::save(VarMap next) {
    if (auto written = persist(next); !written) {
        // The next refresh now rereads the file whatever the interval or its modification time
        // says.
        loaded_ = false;
        return written;
    }
    file_vars_ = std::move(next);
    // Remembering the new time keeps the next check from taking the store's own write for an
    // outside change.
    file_mtime_ = modification_time(*path_);
    return {};
}

// Both maps are read under one lock, and each name appears once, with the value that get would
// return.
std::vector<VarEntry> VarsStore::list() {
    std::lock_guard lock(mutex_);
    refresh(false);
    std::vector<VarEntry> entries;
    for (const auto& [name, value] : file_vars_) {
        const VarSource source = config_vars_.contains(name) ? VarSource::file_override : VarSource::file;
        entries.push_back(VarEntry{name, value, true, source});
    }
    for (const auto& [name, value] : config_vars_) {
        if (!file_vars_.contains(name)) entries.push_back(VarEntry{name, value, false, VarSource::config});
    }
    // Two sorted runs do not make one: file name b with configured a and c arrives as b, a, c.
    std::sort(entries.begin(), entries.end(), [](const VarEntry& a, const VarEntry& b) { return a.name < b.name; });
    return entries;
}

VarsResult<void> VarsStore::persist(const VarMap& file_vars) const {
    if (!path_) return std::unexpected(VarsError::storage("this instance keeps its variables in memory only"));
    if (auto written = core::write_file_atomic(*path_, vars_file_text(file_vars)); !written) {
        return std::unexpected(VarsError::storage("could not write vars.json: " + written.error().chain()));
    }
    return {};
}

// Keeps the order of `names` and any repeats. Without a store, every name is missing.
std::vector<std::string> missing_vars(const std::vector<std::string>& names, VarsStore* store) {
    std::vector<std::string> missing;
    for (const std::string& name : names)
        if (!store || !store->get(name)) missing.push_back(name);
    return missing;
}

void set_current_vars(std::shared_ptr<VarsStore> store) {
    auto& slot = current_slot();
    // Declared outside the inner block so that it outlives the lock; dropping the last reference
    // destroys the store, and readers need not wait for that.
    std::shared_ptr<VarsStore> previous;
    {
        std::unique_lock lock(slot.mutex);
        previous = std::exchange(slot.store, std::move(store));
    }
    // The replaced store is released outside the lock.
}

std::shared_ptr<VarsStore> current_vars() {
    auto& slot = current_slot();
    std::shared_lock lock(slot.mutex);
    // The caller gets shared ownership, so its store stays alive even if another one is set
    // meanwhile.
    return slot.store;
}

}  // namespace kelm::release::vars
