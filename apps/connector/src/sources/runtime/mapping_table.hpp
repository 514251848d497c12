// The tag mapping table: for each point key, the asset and parameter it
// stands for. Held in memory behind a read-write lock for the connector's
// whole life and kept on disk as `mapping.json` in the data directory.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::connector {

struct MappingEntry {
    std::string asset_id;
    std::optional<std::string> asset_name;
    std::optional<std::string> parameter_id;
    std::optional<std::string> parameter_name;
    std::optional<std::string> unit;
    bool operator==(const MappingEntry&) const = default;
};

// Entries ordered by key, byte-wise.
struct MappingTable {
    std::map<std::string, MappingEntry> entries;
    bool operator==(const MappingTable&) const = default;
};

// The compact document (the GET reply) and the pretty one (the file: two
// spaces, no trailing newline).
std::string mapping_json_text(const MappingTable& table);
std::string mapping_pretty_text(const MappingTable& table);
// Reads a document: `entries` once; other top-level keys ignored.
Result<MappingTable> read_mapping_text(std::string_view text);

// The table to start with from `{data_dir}/mapping.json`. Never fails: a
// missing file is an empty table; an unreadable or corrupt one is logged
// and gives an empty table (a corrupt one is copied to mapping.json.bad).
MappingTable load_mapping_table(const std::filesystem::path& data_dir);

// Replaces the file with the table, atomically; the error's text on failure.
// Blocking: callers run it on the pool for blocking work. `ops`: the file
// calls, for tests.
std::optional<std::string> save_mapping_table(const std::filesystem::path& path, const MappingTable& table,
                                              core::FileOps* ops = nullptr);

// The in-memory table the connector and the mapping routes share.
class MappingStore {
public:
    MappingStore(std::filesystem::path data_dir, MappingTable table)
        : data_dir_(std::move(data_dir)), table_(std::move(table)) {}

    std::filesystem::path file() const { return data_dir_ / "mapping.json"; }
    MappingTable copy() const;
    // Replaces every entry, or merges rows over the existing ones.
    void replace(MappingTable table);
    void merge(const std::map<std::string, MappingEntry>& rows);
    // The first entry whose key is at or after `key` in byte order, as its
    // key and asset id; none past the end.
    std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const;
    // Writes the table as it stands when the save runs, saves one at a time:
    // the file ends as the last change left the table. Blocking.
    std::optional<std::string> save();

private:
    std::filesystem::path data_dir_;
    mutable std::shared_mutex mu_;
    MappingTable table_;
    std::mutex save_mu_;
};

}  // namespace kelm::connector

namespace kelm::core {

template <>
struct RecordInfo<connector::MappingEntry> {
    using R = connector::MappingEntry;
    static constexpr std::string_view name = "MappingEntry";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Also five values by position, the last four possibly null.
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields =
        FieldList{field("asset_id", &R::asset_id).required(), field("asset_name", &R::asset_name).write_null(),
                   field("parameter_id", &R::parameter_id).write_null(),
                   field("parameter_name", &R::parameter_name).write_null(), field("unit", &R::unit).write_null()};
};

template <>
struct RecordInfo<connector::MappingTable> {
    using R = connector::MappingTable;
    static constexpr std::string_view name = "MappingTable";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Also `[entries]`.
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("entries", &R::entries).required()};
};

}  // namespace kelm::core
