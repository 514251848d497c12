/*
 * Keeps a byte total in step with a queue of unsent messages, so that the limit check needs no
 * walk over the items. No completion is called by the queue's own methods: push and clear hand
 * them to the caller, who passes them to fail_all.
 */
#include "http/ws_send_queue.hpp"

#include <algorithm>

namespace kelm::http {

WsSendQueue::Pushed WsSendQueue::push(Item item, std::vector<SendDone>& failed) {
    const std::size_t size = item.data.size();
    if (!items_.empty() && !fits(size)) {
        if (limits_.overflow == WsOverflow::close) {
            if (item.done) failed.push_back(std::move(item.done));
            return Pushed::overflow;
        }
        while (!items_.empty() && !fits(size)) {
            // Close frames are skipped, so the search can find nothing; the loop then ends and the
            // new item is queued past the limit.
            auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.kind != Kind::close; });
            if (oldest == items_.end()) break;
            bytes_ -= oldest->data.size();
            if (oldest->done) failed.push_back(std::move(oldest->done));
            items_.erase(oldest);
        }
    }
    bytes_ += size;
    items_.push_back(std::move(item));
    return Pushed::queued;
}

std::optional<WsSendQueue::Item> WsSendQueue::pop() {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.data.size();
    return item;
}

std::vector<SendDone> WsSendQueue::clear() {
    std::vector<SendDone> out;
    for (auto& item : items_)
        if (item.done) out.push_back(std::move(item.done));
    items_.clear();
    bytes_ = 0;
    return out;
}

void fail_all(std::vector<SendDone>& failed) {
    // Taken out first, so that a completion which adds to `failed` cannot disturb the loop; such
    // an addition stays there uncalled.
    auto taken = std::move(failed);
    failed.clear();
    for (auto& done : taken) done(false);
}

}  // namespace kelm::http
