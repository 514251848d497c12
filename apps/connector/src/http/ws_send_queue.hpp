// The send queue of one WebSocket connection: messages wait here until the
// socket has written them, within the connection's limits, each with the
// completion its sender may wait for. Used on the connection's executor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "http/http_message.hpp"

namespace kelm::http {

class WsSendQueue {
public:
    enum class Kind { text, binary, ping, close };
    struct Item {
        Kind kind = Kind::text;
        std::string data;
        std::uint16_t code = 0;  // close only
        SendDone done;
    };
    enum class Pushed { queued, overflow };

    explicit WsSendQueue(WsSendLimits limits) : limits_(limits) {}

    // Queues the item. Past a limit, `drop_oldest` drops the oldest queued
    // messages until it fits (a close frame is never dropped) and hands their
    // completions to `failed`; `close` keeps the queue as it was, hands the
    // item's completion to `failed` and answers `overflow`: the connection
    // must end. An empty queue takes any one item, however large.
    Pushed push(Item item, std::vector<SendDone>& failed);
    std::optional<Item> pop();
    // Empties the queue; the completions of what was in it.
    std::vector<SendDone> clear();

    [[nodiscard]] std::size_t size() const { return items_.size(); }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    [[nodiscard]] bool empty() const { return items_.empty(); }

private:
    [[nodiscard]] bool fits(std::size_t more) const {
        return items_.size() < limits_.max_messages && bytes_ + more <= limits_.max_bytes;
    }

    WsSendLimits limits_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
};

// Calls each completion with false.
void fail_all(std::vector<SendDone>& failed);

}  // namespace kelm::http
