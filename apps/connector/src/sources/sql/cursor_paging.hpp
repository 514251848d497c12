// How a polled query walks its cursor column page by page without losing
// rows, and where it may resume after a restart.
//
// Three statement forms (PostgreSQL shown, ClickHouse alike):
//   start:  ... ORDER BY q."c" ASC NULLS LAST LIMIT 10000
//   after:  ... WHERE q."c" > ($1::text)::T ORDER BY q."c" ASC LIMIT 10000
//   within: ... WHERE q."c" = ($1::text)::T ORDER BY row_to_json(q.*)::text ASC
//           OFFSET k LIMIT 10000
// A full page cannot tell whether more rows share its last value, so the
// rows of that trailing value are left for the next page ("after" the value
// before them). A full page holding a single value is not delivered: that
// value is read again "within", in an order fixed by the whole row so that
// the offset is stable, page by page, until a short page ends it; then the
// walk goes on "after" it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ack.hpp"

namespace kelm::sources::sql {

inline constexpr std::size_t kCursorPageRows = 10000;

enum class PageForm : std::uint8_t { start, after, within };

// Where the next page starts.
struct ReadPosition {
    PageForm form = PageForm::start;
    // The cursor value of `after` and `within`.
    std::string value;
    // Rows of `value` already delivered (`within` only).
    std::uint64_t offset = 0;
    bool operator==(const ReadPosition&) const = default;
};

// The position a saved cursor stands for.
ReadPosition position_after(const std::optional<std::string>& saved);

// What to do with one page read at `at`: deliver its first `deliver` rows
// and read the next page at `next`. `again`: read `next` in the same run
// (the page was one value, nothing of it is delivered).
struct PagePlan {
    std::size_t deliver = 0;
    ReadPosition next;
    bool again = false;
    bool operator==(const PagePlan&) const = default;
};

// `cursors`: the cursor text of each row in page order (none for NULL).
PagePlan plan_page(const ReadPosition& at, const std::vector<std::optional<std::string>>& cursors,
                   std::size_t page_rows = kCursorPageRows);

// The two positions of one query: the read position moves past each
// delivered page at once, so the next run does not fetch rows still in
// flight; the saved cursor moves (and is saved) only to the last value all of
// whose rows settled done or failed, and only once that value is complete.
// A retry, a stop or a restart sends the read position back to the saved
// cursor: rows are delivered at least once.
class CursorProgress {
public:
    using Save = std::function<void(const std::string&)>;
    CursorProgress(std::optional<std::string> saved, Save save);
    // Writes what settled and is not written yet, as a stop of the query
    // would: only what was in flight is read again after a restart.
    ~CursorProgress();
    CursorProgress(const CursorProgress&) = delete;
    CursorProgress& operator=(const CursorProgress&) = delete;

    // Where the next run reads; a retry since the last call rewinds it.
    ReadPosition read_position();
    std::optional<std::string> saved() const;

    // The delivered rows of a page read at `at` planned as `plan`, each with
    // its cursor text; gives the acknowledgement of each row, whose settling
    // moves the saved cursor. Moves the read position to `plan.next`. The
    // cursor is written once every row delivered has settled, else at the
    // next read or rewind.
    std::vector<core::Ack> deliver(const ReadPosition& at, const PagePlan& plan,
                                   const std::vector<std::optional<std::string>>& cursors);
    // The read position goes back to the saved cursor; rows still in flight
    // no longer move it.
    void rewind();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelm::sources::sql
