// The sweep that seals the plain values a store wrote before a master key was
// set, batch by batch, so an interrupted sweep resumes where it stopped.
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"
#include "secrets/sealed.hpp"

namespace kelm::secrets {

namespace {

constexpr int kBatchRows = 500;

// SQLite's LIKE ignores ASCII case, so "NOT LIKE 'enc1:%'" would leave a plain
// "ENC1:..." value unsealed for ever while readers pass it through as plain.
// GLOB compares case-sensitively, exactly as the readers do.
constexpr std::string_view kSealedPattern = "enc1:*";
// A plain text marked because it starts like a sealed one.
constexpr std::string_view kMarkedPattern = "enc1:-:*";

using Batch = std::vector<std::pair<std::int64_t, std::string>>;

// One page of plain rows after `last`; fails on the first value that is not
// UTF-8 text, before anything of the page is written.
Result<Batch> read_batch(const db::Lock& db, std::string_view table, std::string_view column, std::int64_t last) {
    const auto sql = fmt::format(
        "SELECT rowid, {1} FROM {0} WHERE rowid > ?2 AND {1} IS NOT NULL AND ({1} NOT GLOB ?1 OR {1} GLOB ?3) ORDER "
        "BY rowid LIMIT {2}",
        table, column, kBatchRows);
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_view(1, kSealedPattern).bind(2, last).bind_view(3, kMarkedPattern);
    Batch batch;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        const auto type = stmt->type(1);
        if (type != db::ColumnType::text) {
            return fail(db::column_type_error(type, 1, column));
        }
        std::string value = stmt->text(1);
        if (!core::is_valid_utf8(value)) {
            return fail("Conversion error from type Text at index: 1, invalid utf-8 sequence");
        }
        if (std::string_view(value).starts_with(kPlainMark)) value.erase(0, kPlainMark.size());
        batch.emplace_back(stmt->int64(0), std::move(value));
    }
    return batch;
}

Result<void> seal_batch(const MasterKey& key, const db::Lock& db, std::string_view table, std::string_view column,
                        std::string_view label, const Batch& batch) {
    auto tx = db.begin();
    if (!tx) return fail(std::move(tx.error()));
    auto update = db.prepare(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column));
    if (!update) return fail(std::move(update.error()));
    for (const auto& [rowid, text] : batch) {
        const std::string sealed = seal_text(key.data_key, key.key_id, label, text);
        update->reset();
        if (auto r = update->bind_view(1, sealed).bind(2, rowid).run(); !r) return r;
    }
    return tx->commit();
}

Result<std::int64_t> count_sealed(const db::Lock& db, std::string_view table, std::string_view column) {
    auto stmt =
        db.prepare(fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} GLOB ?1 AND {1} NOT GLOB ?2", table, column));
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_view(1, kSealedPattern).bind_view(2, kMarkedPattern);
    if (auto r = stmt->step_row(); !r) return fail(std::move(r.error()));
    return stmt->int64(0);
}

}  // namespace

Result<std::int64_t> seal_existing_rows(const MasterKey* key, const db::Lock& db, std::string_view table,
                                        std::string_view column) {
    return seal_column_rows(key, db, table, column, fmt::format("{}.{}", table, column));
}

Result<std::int64_t> seal_column_rows(const MasterKey* key, const db::Lock& db, std::string_view table,
                                      std::string_view column, std::string_view label) {
    if (key == nullptr) {
        auto sealed = count_sealed(db, table, column);
        if (!sealed) return sealed;
        if (*sealed > 0) {
            return fail(fmt::format(
                "{}.{} holds {} encrypted value(s) but KELM_MASTER_KEY is not set; set the master key the database "
                "was written with",
                table, column, *sealed));
        }
        return 0;
    }
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    std::int64_t count = 0;
    for (;;) {
        auto batch = read_batch(db, table, column, last);
        if (!batch) return fail(std::move(batch.error()));
        if (batch->empty()) break;
        last = batch->back().first;
        if (auto r = seal_batch(*key, db, table, column, label, *batch); !r) return fail(std::move(r.error()));
        count += static_cast<std::int64_t>(batch->size());
    }
    if (count > 0)
        core::module_logger("kelm_loom::crypto")->info("Encrypted {} existing row(s) of {}.{}", count, table, column);
    return count;
}

}  // namespace kelm::secrets
