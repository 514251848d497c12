// The CSV import of the lookup store: the file is read and checked with no
// lock held, then planned, and applied, in one transaction.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"
#include "lookups/lookup_checks.hpp"
#include "lookups/lookup_writes.hpp"
#include "lookups/lookup_csv.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::lookups {
namespace {

// As many findings as the file's own checks list at most.
constexpr std::size_t kMaxImportFindings = 50;

bool holds(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The stored values with the file's columns set over them; the file's alone
// when nothing readable is stored.
Result<std::string> merged_values(db::Statement& read, std::string_view table, const release::LookupRow& row) {
    read.bind(1, table).bind(2, row.key);
    auto found = read.step();
    if (!found) return fail(std::move(found.error()));
    std::string stored = *found ? read.text(0) : std::string();
    read.reset();
    if (stored.empty()) return values_json_text(row.values);
    auto object = core::read_json_text<std::map<std::string, nlohmann::json>>(stored);
    if (!object) return values_json_text(row.values);
    for (const auto& [column, value] : row.values) (*object)[column] = value;
    return values_json_text(*object);
}

}  // namespace

Result<LookupImportReport> LookupStore::import_csv(std::string_view table, std::string_view csv,
                                                   LookupImportMode mode, bool dry_run) {
    // Checked before the file is read, so that a missing table costs no read.
    auto info = table_info(table);
    if (!info) return fail(std::move(info.error()));
    if (!*info) return fail(fmt::format("lookup table '{}' does not exist", table));

    CsvFile file = read_lookup_csv(csv);
    LookupImportReport report;
    report.dry_run = dry_run;
    report.mode = mode;
    report.rows = file.rows.size() + file.rows_not_held;
    report.columns = file.columns;
    if (!file.findings.empty()) {
        report.errors = std::move(file.findings);
        return report;
    }

    auto db = hold();
    auto tx = db.begin();
    if (!tx) return fail(std::move(tx.error()));
    // Read again under the lock: another import or edit may have added
    // columns while the file was read, and a merge keeps them.
    info = read_table_info(db, table);
    if (!info) return fail(std::move(info.error()));
    if (!*info) return fail(fmt::format("lookup table '{}' does not exist", table));
    core::TextSet stored_keys;
    {
        auto keys = db.prepare("SELECT key FROM lookup_entries WHERE tbl = ?1");
        if (!keys) return fail(std::move(keys.error()));
        keys->bind(1, table);
        while (true) {
            auto row = keys->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            stored_keys.insert(keys->text(0));
        }
    }
    core::TextSet file_keys;
    file_keys.reserve(file.rows.size());
    for (const auto& row : file.rows) {
        if (stored_keys.contains(row.key)) ++report.updated;
        else ++report.created;
        file_keys.insert(row.key);
    }
    if (mode == LookupImportMode::replace)
        for (const auto& key : stored_keys)
            if (!file_keys.contains(key)) ++report.deleted;

    std::vector<std::string> columns = mode == LookupImportMode::merge ? (*info)->columns : std::vector<std::string>{};
    for (const auto& name : file.columns)
        if (!holds(columns, name)) columns.push_back(name);
    if (auto ok = check_lookup_columns(columns); !ok) {
        report.errors.push_back({1, std::move(ok.error().message)});
        return report;
    }
    auto read = db.prepare("SELECT values_json FROM lookup_entries WHERE tbl = ?1 AND key = ?2");
    if (!read) return fail(std::move(read.error()));
    // A merge lays the file's cells over what is stored: each entry is
    // checked as it will be, not only the file's part of it, so that none
    // grows past what an entry may hold (or its table's export could not be
    // imported back). Only the sizes are kept: a merge over a large table
    // would otherwise hold all of it.
    if (mode == LookupImportMode::merge) {
        for (std::size_t i = 0; i < file.rows.size(); ++i) {
            auto values = merged_values(*read, table, file.rows[i]);
            if (!values) return fail(std::move(values.error()));
            if (values->size() > kMaxLookupValuesBytes) {
                report.errors.push_back({file.row_lines[i], values_too_large(file.rows[i].key)});
                if (report.errors.size() >= kMaxImportFindings) break;
            }
        }
        if (!report.errors.empty()) return report;
    }
    if (dry_run) {
        report.ok = true;
        return report;
    }

    const std::int64_t now = now_ms();
    if (mode == LookupImportMode::replace) {
        auto clear = db.prepare("DELETE FROM lookup_entries WHERE tbl = ?1");
        if (!clear) return fail(std::move(clear.error()));
        clear->bind(1, table);
        if (auto done = clear->run(); !done) return fail(std::move(done.error()));
    }
    auto write = db.prepare(kUpsertLookupEntry);
    if (!write) return fail(std::move(write.error()));
    for (const auto& row : file.rows) {
        std::string values;
        if (mode == LookupImportMode::merge) {
            auto merged = merged_values(*read, table, row);
            if (!merged) return fail(std::move(merged.error()));
            values = std::move(*merged);
        } else {
            values = values_json_text(row.values);
        }
        write->bind(1, table).bind(2, row.key).bind_view(3, values).bind(4, now);
        if (auto done = write->run(); !done) return fail(std::move(done.error()));
        write->reset();
    }
    if (auto done = write_lookup_columns(db, table, columns, now); !done) return fail(std::move(done.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    report.ok = true;
    return report;
}

}  // namespace kelm::lookups
