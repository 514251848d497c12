/*
 * Converts the mapping table to and from JSON, loads and saves its file, and guards the copy held
 * in memory. The writers and the reader work from the field lists declared in the header, which
 * fix the format for both directions. A save of the store takes a snapshot, renders it as pretty
 * text and hands it to the atomic writer. The store has two locks: one for the table, and one that
 * orders saves and is taken first.
 */
#include "sources/runtime/mapping_table.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/record.hpp"
#include "core/record_read.hpp"
#include "core/record_write.hpp"
#include "core/text_file.hpp"

namespace kelm::connector {

std::string mapping_json_text(const MappingTable& table) {
    return core::write_json_text(table);
}

std::string mapping_pretty_text(const MappingTable& table) {
    std::string out;
    core::JsonWriter w(out, 2);
    core::write(w, table);
    return out;
}

Result<MappingTable> read_mapping_text(std::string_view text) {
    return core::read_json_text<MappingTable>(text);
}

MappingTable load_mapping_table(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / "mapping.json";
    std::error_code ec;
    // Returns quietly only when the file is known to be absent. If the check itself fails, `ec` is
    // set and the read below runs, so that its failure is logged.
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    const auto text = core::read_file_bytes(path.string());
    if (!text) {
        core::module_logger("kelm_loom::connector")
            ->error("mapping table {} unreadable: {}", path.string(), text.error().message);
        return {};
    }
    auto table = read_mapping_text(*text);
    if (table) return std::move(*table);
    core::module_logger("kelm_loom::connector")
        ->error("mapping table {} is corrupt ({}); starting empty and keeping a .bad copy", path.string(),
                table.error().with_path());
    // The original stays in place until a later save replaces it, which is why the copy is made
    // now. With `ec` passed, a copy that fails does not throw and the start goes on with an empty
    // table.
    std::filesystem::copy_file(path, data_dir / "mapping.json.bad", std::filesystem::copy_options::overwrite_existing,
                               ec);
    return {};
}

std::optional<std::string> save_mapping_table(const std::filesystem::path& path, const MappingTable& table,
                                              core::FileOps* ops) {
    core::AtomicWriteOptions options;
    options.backup = false;
    options.ops = ops;
    if (auto r = core::write_file_atomic(path, mapping_pretty_text(table), options); !r) return r.error().chain();
    return std::nullopt;
}

MappingTable MappingStore::copy() const {
    std::shared_lock lock(mu_);
    return table_;
}

void MappingStore::replace(MappingTable table) {
    std::unique_lock lock(mu_);
    table_ = std::move(table);
}

void MappingStore::merge(const std::map<std::string, MappingEntry>& rows) {
    std::unique_lock lock(mu_);
    // One lock covers the whole batch, so a reader sees none of the rows or all of them.
    for (const auto& [key, entry] : rows) table_.entries.insert_or_assign(key, entry);
}

std::optional<std::pair<std::string, std::string>> MappingStore::first_at_or_after(std::string_view key) const {
    std::shared_lock lock(mu_);
    // With keys "a" and "c", asking for "b" or "c" finds "c", and asking for "d" finds none.
    const auto it = table_.entries.lower_bound(std::string(key));
    if (it == table_.entries.end()) return std::nullopt;
    return std::pair{it->first, it->second.asset_id};
}

std::optional<std::string> MappingStore::save() {
    // Taken before the snapshot: otherwise a save holding an older copy could write last and undo
    // a newer one on disk. The table's own lock is held just for the copy, so readers and changes
    // do not wait for the disk.
    std::lock_guard saving(save_mu_);
    return save_mapping_table(file(), copy());
}

}  // namespace kelm::connector
