// What the reconcile store's statements share when they read rows: column
// type checks that fail the whole read, and sums of micro-unit amounts that
// cannot overflow.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <vector>
#include "core/error.hpp"

#include "db/statement.hpp"
#include "flow/reconcile_store/ledger_entry.hpp"

namespace kelm::pipeline::reconcile_store {

__extension__ using Int128 = __int128;

// A column of another type fails the whole read.
using db::expect_column;

// Stored amounts are saturated 64-bit micro-units, their sums are not: a
// sum is kept in 128 bits (exact for any row count a table can hold) and
// saturated only when it is read.
class MicroSum {
public:
    void add(std::int64_t micro) { sum_ += micro; }
    std::int64_t saturated() const {
        if (sum_ > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
        if (sum_ < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(sum_);
    }
    double units() const { return static_cast<double>(saturated()) / 1e6; }

private:
    Int128 sum_ = 0;
};

inline std::int64_t saturating_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// Every row of a statement that selects "ledger, side, key, day,
// amount_micro, ref, seen, first_ms, last_ms"; a column of another type
// fails the whole read.
Result<std::vector<LedgerEntry>> read_ledger_entry_rows(db::Statement& s);

}  // namespace kelm::pipeline::reconcile_store
