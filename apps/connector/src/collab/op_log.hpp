// The room's recent operations for catch-up: the last 4096 applied ops with
// their sequence numbers, and the change ids among them, so a resent change
// is acknowledged instead of applied twice. The room holds one log under its
// lock; nothing here locks.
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

struct LoggedOp {
    Op op;  // as received
    std::string user;
    std::optional<std::string> cid;
    std::uint64_t seq = 0;
    std::uint64_t client = 0;
};

class OpLog {
public:
    bool applied(const std::string& cid) const { return cids_.contains(cid); }
    // The oldest entry (and its change id) leaves once the log is full.
    void append(LoggedOp entry);
    void clear();
    // Whether a client that has seen up to `seen` can catch up from the log
    // to `head`: nothing missed, or everything missed still logged.
    bool covers(std::uint64_t seen, std::uint64_t head) const;
    // The entries after `seen`, oldest first, in their catch-up form.
    nlohmann::json after(std::uint64_t seen) const;

private:
    std::deque<LoggedOp> log_;
    std::set<std::string> cids_;
};

}  // namespace kelm::collab
