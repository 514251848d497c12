// The room's recent operations for catch-up: the last applied ops (at most
// 4096 of them, and at most 64 MiB) with their sequence numbers, and the
// change ids among them, so a resent change is acknowledged instead of applied
// twice. The room holds one log under its lock; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "collab/op.hpp"

namespace kelm::collab {

inline constexpr std::size_t kOpLogCapacity = 4096;
// One op may carry 512 KiB of fields, so the count alone would let one editor
// make the log hold 2 GiB; a client the log no longer covers gets the whole
// draft instead, which is small when the ops overwrote the same fields.
inline constexpr std::size_t kOpLogByteBudget = 64 * 1024 * 1024;

struct LoggedOp {
    Op op;  // as received
    std::string user;
    std::optional<std::string> cid;
    std::uint64_t seq = 0;
    std::uint64_t client = 0;
    // Whose change ids `cid` is among: the sender's account; when empty,
    // `user` (display names are not unique).
    std::string account;

    const std::string& sender() const { return account.empty() ? user : account; }
};

class OpLog {
public:
    // Whether `sender` (as `LoggedOp::sender`) already sent the change `cid`.
    // Change ids are the sender's own and every peer sees them: another
    // sender's change of the same id is a change of its own.
    bool applied(const std::string& sender, const std::string& cid) const { return cids_.contains({sender, cid}); }
    // The oldest entries (and their change ids) leave once the log holds
    // more than its count or its bytes; the newest always stays.
    void append(LoggedOp entry);
    void clear();
    // Whether a client that has seen up to `seen` can catch up from the log
    // to `head`: nothing missed, or everything missed still logged.
    bool covers(std::uint64_t seen, std::uint64_t head) const;
    // The entries after `seen`, oldest first, in their catch-up form.
    nlohmann::json after(std::uint64_t seen) const;
    // What those entries weigh held in memory.
    std::size_t bytes_after(std::uint64_t seen) const;

private:
    struct Held {
        LoggedOp entry;
        std::size_t bytes = 0;  // weighed once, at the append
    };
    std::deque<Held> log_;
    std::set<std::pair<std::string, std::string>> cids_;  // (sender, change id)
    std::size_t bytes_ = 0;  // the sum of the entries' weights
};

}  // namespace kelm::collab
