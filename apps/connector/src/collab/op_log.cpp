/*
 * Keeps the latest applied operations within a count and a byte bound and answers what a returning
 * client missed. Each entry is weighed once when it is appended, and the running sum, the queue
 * and the set of change ids are changed together so that they agree. Lookups rely on entries being
 * appended in ascending sequence number.
 */
#include "collab/op_log.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace kelm::collab {

using nlohmann::json;

namespace {

// Near what a JSON value holds in memory: its own slot, the text of its
// strings, each container's own allocation (an empty {} costs four times its
// slot), and for each member of a map its name and its node.
std::size_t json_bytes(const json& value) {
    std::size_t bytes = sizeof(json);
    if (value.is_string()) {
        bytes += sizeof(std::string) + value.get_ref<const std::string&>().size();
    } else if (value.is_array()) {
        bytes += sizeof(json::array_t);
        for (const auto& item : value) bytes += json_bytes(item);
    } else if (value.is_object()) {
        bytes += sizeof(json::object_t);
        for (auto it = value.begin(); it != value.end(); ++it)
            bytes += sizeof(std::string) + it.key().size() + 4 * sizeof(void*) + json_bytes(it.value());
    }
    return bytes;
}

std::size_t strings_bytes(const std::vector<std::string>& names) {
    std::size_t bytes = 0;
    for (const auto& name : names) bytes += sizeof(std::string) + name.size();
    return bytes;
}

// Counts the parts an operation holds outside its own struct, whose size entry_bytes adds through
// LoggedOp.
std::size_t op_bytes(const Op& op) {
    return std::visit(
        [](const auto& o) -> std::size_t {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, NodeAdd>)
                return json_bytes(o.node);
            else if constexpr (std::is_same_v<T, EdgeAdd>)
                return json_bytes(o.edge);
            else if constexpr (std::is_same_v<T, FlowAdd>)
                return json_bytes(o.flow);
            else if constexpr (std::is_same_v<T, NodeSet> || std::is_same_v<T, FlowSet>)
                return o.id.size() + json_bytes(o.set) + strings_bytes(o.unset);
            else
                return o.id.size();  // the deletions
        },
        op.v);
}

// The change id is held twice: in the entry and among the applied ids.
std::size_t entry_bytes(const LoggedOp& entry) {
    return sizeof(LoggedOp) + entry.user.size() + (entry.cid ? 2 * entry.cid->size() : 0) + op_bytes(entry.op);
}

}  // namespace

void OpLog::append(LoggedOp entry) {
    // The weight and the change id are taken first, because the entry is moved away two lines
    // below.
    const std::size_t bytes = entry_bytes(entry);
    if (entry.cid) cids_.insert({entry.sender(), *entry.cid});
    log_.push_back(Held{std::move(entry), bytes});
    bytes_ += bytes;
    // The 4097th entry pushes out one; a heavy entry may push out several. The size check in the
    // byte half keeps a single entry over the budget from emptying the log.
    while (log_.size() > kOpLogCapacity || (log_.size() > 1 && bytes_ > kOpLogByteBudget)) {
        // A reference into the queue, so its id and weight must be used before the pop.
        const Held& oldest = log_.front();
        if (oldest.entry.cid) cids_.erase({oldest.entry.sender(), *oldest.entry.cid});
        bytes_ -= oldest.bytes;
        log_.pop_front();
    }
}

void OpLog::clear() {
    log_.clear();
    cids_.clear();
    bytes_ = 0;
}

// With a log starting at seq 5, a client at 4 is covered, since 5 is the next it needs; one at 3
// is not, since 4 has gone. An empty log covers just a client already at `head`.
bool OpLog::covers(std::uint64_t seen, std::uint64_t head) const {
    return seen == head || (!log_.empty() && seen + 1 >= log_.front().entry.seq);
}

json OpLog::after(std::uint64_t seen) const {
    json out = json::array();
    for (const auto& held : log_) {
        const LoggedOp& entry = held.entry;
        if (entry.seq <= seen) continue;
        out.push_back(json{{"seq", entry.seq},
                           {"cid", entry.cid ? json(*entry.cid) : json(nullptr)},
                           {"op", collab_op_to_json(entry.op)},
                           {"client", entry.client},
                           {"user", entry.user}});
    }
    return out;
}

// Walks back from the newest and stops at the first entry already seen, so the cost follows what
// was missed and not the log's length.
std::size_t OpLog::bytes_after(std::uint64_t seen) const {
    std::size_t bytes = 0;
    for (auto held = log_.rbegin(); held != log_.rend() && held->entry.seq > seen; ++held) bytes += held->bytes;
    return bytes;
}

}  // namespace kelm::collab
