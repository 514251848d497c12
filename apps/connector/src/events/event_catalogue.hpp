// The catalogue of business-event types: the shipped defaults and the types
// users add or override as files `<dir>/{name}.json`. One catalogue serves
// the whole process through its slot; its entries are immutable and shared,
// so a reader keeps its entry intact while the catalogue moves on.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "events/event_type_check.hpp"
#include "release/event_type.hpp"

namespace kelm::events {

using CatalogueEntryPtr = std::shared_ptr<const CatalogueEntry>;
using CatalogueEntries = std::map<std::string, CatalogueEntryPtr, std::less<>>;

// The shipped types, origin default, built once. A shipped type that fails
// its own rules is a defect of the build: the process stops with "default
// event type {name}: {message}".
const CatalogueEntries& default_event_types();

// Why `remove` changed nothing.
struct RemoveRefusal {
    enum class Kind { unknown_name, shipped_default, file_error };
    Kind kind;
    std::string error;  // the file system's text, for file_error
};

// Why `register_type` stored nothing: the type breaks a rule, its file
// could not be written, or its name was asked to be free and is not.
struct RegisterRefusal {
    enum class Kind { rule, file_write, taken };
    Kind kind = Kind::rule;
    std::string message;
};

class EventCatalogue {
public:
    // The defaults and the valid files of `dir`.
    static std::shared_ptr<EventCatalogue> load(std::filesystem::path dir);
    // The defaults alone, writing no files.
    static std::shared_ptr<EventCatalogue> in_memory();

    CatalogueEntryPtr get(std::string_view name) const;
    // Every entry in byte order of the names.
    std::vector<CatalogueEntryPtr> list() const;
    // Checks the type, writes its file (with a directory) and adds or
    // replaces its entry; on failure nothing has changed. With
    // `only_if_absent` a name already in the catalogue is refused under the
    // writer lock, so a type someone saved since the caller looked is never
    // replaced. (`register` is a keyword of the language.)
    std::expected<CatalogueEntryPtr, RegisterRefusal> register_type(release::EventType type,
                                                                    bool only_if_absent = false);
    // What `register_type` would answer for the type's rules; stores nothing.
    Result<void> check(const release::EventType& type) const;
    // Deletes the type's file and drops a custom type or puts the shipped
    // one back; answers the origin the removed entry had.
    std::expected<EventTypeOrigin, RemoveRefusal> remove(std::string_view name);
    // Rebuilds the entries from the defaults and the directory's files, so
    // that hand-edited files take effect. Bad files are skipped with a
    // warning.
    void load_event_type_files();

    // override for a shipped name, custom otherwise.
    EventTypeOrigin origin_for(std::string_view name) const;
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

    explicit EventCatalogue(std::optional<std::filesystem::path> dir);

private:
    std::optional<std::filesystem::path> dir_;
    const CatalogueEntries& defaults_;
    mutable std::shared_mutex mu_;
    CatalogueEntries entries_;
    // Registration, removal and reload follow one another: a reload that
    // read the directory before a registration cannot swap in a map without
    // it.
    std::mutex writer_;
};

// The file form of a type: two-space indent, no final line break.
std::string event_type_file_text(const release::EventType& type);

// The process-wide catalogue; used before start-up installs one, it is an
// in-memory catalogue of the defaults.
core::StoreSlot<EventCatalogue>& event_catalogue_slot();
std::shared_ptr<EventCatalogue> event_catalogue();

// Loads `<data_dir>/events` into the slot (ignored when something already
// used the slot) and installs the masking of personal-data fields over it.
void install_event_catalogue(const std::filesystem::path& data_dir);

}  // namespace kelm::events
