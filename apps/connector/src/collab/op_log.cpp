#include "collab/op_log.hpp"

#include <utility>

namespace kelm::collab {

using nlohmann::json;

void OpLog::append(LoggedOp entry) {
    if (entry.cid) cids_.insert(*entry.cid);
    log_.push_back(std::move(entry));
    while (log_.size() > kOpLogCapacity) {
        if (log_.front().cid) cids_.erase(*log_.front().cid);
        log_.pop_front();
    }
}

void OpLog::clear() {
    log_.clear();
    cids_.clear();
}

bool OpLog::covers(std::uint64_t seen, std::uint64_t head) const {
    return seen == head || (!log_.empty() && seen + 1 >= log_.front().seq);
}

json OpLog::after(std::uint64_t seen) const {
    json out = json::array();
    for (const auto& entry : log_) {
        if (entry.seq <= seen) continue;
        out.push_back(json{{"seq", entry.seq},
                           {"cid", entry.cid ? json(*entry.cid) : json(nullptr)},
                           {"op", collab_op_to_json(entry.op)},
                           {"client", entry.client},
                           {"user", entry.user}});
    }
    return out;
}

}  // namespace kelm::collab
