/*
 * Keeps one map from type name to immutable entry, built from the shipped types and the user's
 * files, and keeps that map in step with the directory. A change is validated first, then made on
 * disk, then in the map, so a refusal leaves the map as it was. Registration, removal and reload
 * queue on writer_, while readers take mu_ just long enough to copy pointers. The process-wide
 * slot falls back to an in-memory catalogue when used early, and the masking lookup goes through
 * the same slot.
 */
#include "events/event_catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text_file.hpp"
#include "events/embedded_defaults.hpp"
#include "privacy/masking.hpp"

namespace kelm::events {
namespace {

// A shipped type that does not pass is a fault of the build, not of the
// installation: nothing sensible can run without the catalogue.
[[noreturn]] void stop_on_defaults(const std::string& message) {
    core::module_logger("kelm_loom::events::catalogue")->critical("{}", message);
    std::fputs((message + "\n").c_str(), stderr);
    std::abort();
}

CatalogueEntries build_defaults() {
    auto types = core::read_json_text<std::vector<release::EventType>>(embedded_default_event_types());
    if (!types) stop_on_defaults("default event types: " + types.error().with_path());
    CatalogueEntries out;
    for (auto& type : *types) {
        // Copied before the type is moved away, because both the failure message and the map key
        // need it.
        std::string name = type.name;
        auto entry = validate_event_type(std::move(type), EventTypeOrigin::default_);
        if (!entry) stop_on_defaults(fmt::format("default event type {}: {}", name, entry.error().chain()));
        out.insert_or_assign(std::move(name), std::move(*entry));
    }
    return out;
}

void warn_skipped(const std::filesystem::path& path, std::string_view reason) {
    core::module_logger("kelm_loom::events::catalogue")->warn("event type file {} skipped: {}", path.string(), reason);
}

// The `.json` files of the directory in byte order of their names; none
// when it cannot be listed.
std::vector<std::filesystem::path> event_type_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        // A failure midway ends the listing, but the files found so far are still sorted and
        // returned.
        if (ec) break;
        // ".json" alone is a dotfile without an extension.
        const auto& path = it->path();
        // The comparison is exact: `x.JSON` is passed over, and so is `x.json.tmp.ab12cd`, whose
        // extension is `.ab12cd`.
        if (path.extension() == ".json") out.push_back(path);
    }
    // Directory iteration has no specified order; sorting makes loading and its warnings come out
    // the same each time.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

// Masking finds the personal-data fields of an envelope's type in whatever
// catalogue the slot holds.
void install_sensitive_path_lookup() {
    privacy::set_sensitive_path_lookup(
        [](std::string_view type) -> std::shared_ptr<const std::vector<privacy::SensitivePath>> {
            auto entry = event_catalogue()->get(type);
            // An unknown type gives a null list, which is distinct from the empty list of a known
            // type without personal data.
            if (!entry) return nullptr;
            // Shares the entry's ownership: the list lives as long as the entry.
            return {entry, &entry->sensitive_fields};
        });
}

}  // namespace

const CatalogueEntries& default_event_types() {
    // Built on the first call, and by one thread even when several arrive together. It lives until
    // the process ends, so catalogues can keep a reference to it.
    static const CatalogueEntries defaults = build_defaults();
    return defaults;
}

// Members are initialised in the order of their declaration, so defaults_ must stay declared
// before entries_, which copies from it. The copy shares the entries and duplicates only keys and
// pointers.
EventCatalogue::EventCatalogue(std::optional<std::filesystem::path> dir)
    : dir_(std::move(dir)), defaults_(default_event_types()), entries_(defaults_) {}

// The constructor already fills in the defaults, so a directory that is missing or cannot be
// listed leaves a usable catalogue.
std::shared_ptr<EventCatalogue> EventCatalogue::load(std::filesystem::path dir) {
    auto catalogue = std::make_shared<EventCatalogue>(std::move(dir));
    catalogue->load_event_type_files();
    return catalogue;
}

std::shared_ptr<EventCatalogue> EventCatalogue::in_memory() {
    return std::make_shared<EventCatalogue>(std::nullopt);
}

// Needs no lock, because the defaults do not change once built. `payment.confirmed` gives override
// and `press.cycle` custom, whether or not the catalogue holds such an entry yet.
EventTypeOrigin EventCatalogue::origin_for(std::string_view name) const {
    return defaults_.contains(name) ? EventTypeOrigin::override : EventTypeOrigin::custom;
}

CatalogueEntryPtr EventCatalogue::get(std::string_view name) const {
    std::shared_lock lock(mu_);
    // The map's transparent comparison finds a string_view without building a string.
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

// Copies the pointers under the lock, so the caller walks a fixed snapshot without holding up
// writers.
std::vector<CatalogueEntryPtr> EventCatalogue::list() const {
    std::vector<CatalogueEntryPtr> out;
    std::shared_lock lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(entry);
    return out;
}

Result<void> EventCatalogue::check(const release::EventType& type) const {
    auto entry = validate_event_type(type, origin_for(type.name));
    if (!entry) return fail(std::move(entry.error()));
    return {};
}

std::expected<CatalogueEntryPtr, RegisterRefusal> EventCatalogue::register_type(release::EventType type,
                                                                                bool only_if_absent) {
    // Read before the type is moved from on the next line. Validation runs before any lock is
    // taken, so it delays no reader.
    const EventTypeOrigin origin = origin_for(type.name);
    auto entry = validate_event_type(std::move(type), origin);
    if (!entry) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::rule, entry.error().chain()});
    const std::string& name = (*entry)->event_type.name;

    // writer_ is taken before mu_, here as in removal and reload; the opposite order in one place
    // could deadlock.
    std::lock_guard writer(writer_);
    // Held across the file write too, so no reader sees the new entry before its file is in place.
    std::unique_lock lock(mu_);
    if (only_if_absent && entries_.contains(name))
        return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::taken, "already exists in the catalogue"});
    if (dir_) {
        const auto failed = [&](const std::string& error) {
            return std::unexpected(
                RegisterRefusal{RegisterRefusal::Kind::file_write, fmt::format("could not write {}.json: {}", name, error)});
        };
        std::error_code ec;
        // An existing directory is not an error, so this also serves the registrations after the
        // first.
        std::filesystem::create_directories(*dir_, ec);
        if (ec) return failed(ec.message());
        core::AtomicWriteOptions options;
        options.backup = false;
        if (auto written =
                core::write_file_atomic(*dir_ / (name + ".json"), event_type_file_text((*entry)->event_type), options);
            !written)
            return failed(written.error().chain());
    }
    // The map changes last: each return above leaves the previous entry, or its absence,
    // untouched.
    entries_.insert_or_assign(name, *entry);
    return std::move(*entry);
}

std::expected<EventTypeOrigin, RemoveRefusal> EventCatalogue::remove(std::string_view name) {
    std::lock_guard writer(writer_);
    std::unique_lock lock(mu_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) return std::unexpected(RemoveRefusal{RemoveRefusal::Kind::unknown_name, {}});
    // Copied out now, because the entry is replaced or erased before the return.
    const EventTypeOrigin origin = it->second->origin;
    if (origin == EventTypeOrigin::default_)
        return std::unexpected(RemoveRefusal{RemoveRefusal::Kind::shipped_default, {}});
    if (dir_) {
        std::error_code ec;
        // A file that is already gone sets no error, so a type whose file was deleted by hand can
        // still be removed.
        std::filesystem::remove(*dir_ / (std::string(name) + ".json"), ec);
        if (ec) return std::unexpected(RemoveRefusal{RemoveRefusal::Kind::file_error, ec.message()});
    }
    // A name with a shipped type gets that entry back; a custom name disappears.
    if (const auto shipped = defaults_.find(name); shipped != defaults_.end())
        it->second = shipped->second;
    else
        entries_.erase(it);
    return origin;
}

void EventCatalogue::load_event_type_files() {
    if (!dir_) return;
    // Held while the files are read, whereas mu_ is taken only for the swap, so readers go on
    // using the old map meanwhile.
    std::lock_guard writer(writer_);
    // Starting from the defaults makes types whose files are gone disappear, and leaves the
    // shipped type in place when its override is skipped.
    CatalogueEntries fresh = defaults_;
    for (const auto& path : event_type_files(*dir_)) {
        auto text = core::read_utf8_file(path.string());
        if (!text) {
            warn_skipped(path, text.error().chain());
            continue;
        }
        auto type = core::read_json_text<release::EventType>(*text);
        if (!type) {
            warn_skipped(path, type.error().with_path());
            continue;
        }
        // The stem drops only the last extension, so `payment.confirmed.json` must hold
        // `payment.confirmed`. Registration and removal derive the file from the type's name in
        // the same way.
        if (path.stem().native() != type->name) {
            warn_skipped(path, fmt::format("file name must be '{}.json' (the type is '{}')", type->name, type->name));
            continue;
        }
        std::string name = type->name;
        auto entry = validate_event_type(std::move(*type), origin_for(name));
        if (!entry) {
            warn_skipped(path, entry.error().chain());
            continue;
        }
        fresh.insert_or_assign(std::move(name), std::move(*entry));
    }
    std::unique_lock lock(mu_);
    // The old map ends up in `fresh`, which is destroyed after `lock`, so its entries are released
    // outside mu_.
    entries_.swap(fresh);
}

std::string event_type_file_text(const release::EventType& type) {
    std::string out;
    core::JsonWriter w(out, 2);
    core::write_value(w, type);
    return out;
}

core::StoreSlot<EventCatalogue>& event_catalogue_slot() {
    static core::StoreSlot<EventCatalogue> slot(
        []() -> Result<std::shared_ptr<EventCatalogue>> { return EventCatalogue::in_memory(); });
    return slot;
}

std::shared_ptr<EventCatalogue> event_catalogue() {
    // The in-memory fallback cannot fail.
    return *event_catalogue_slot().get();
}

void install_event_catalogue(const std::filesystem::path& data_dir) {
    if (!event_catalogue_slot().filled()) event_catalogue_slot().set(EventCatalogue::load(data_dir / "events"));
    // Installed even when the slot was filled earlier, since the lookup asks the slot at each call
    // and not the catalogue loaded here.
    install_sensitive_path_lookup();
}

}  // namespace kelm::events
