// What one poll of a polled source (SFTP folder, IMAP mailbox) reports, and
// how the batch of records it delivered settled: the source fills them, the
// engine's pollers keep them for the status board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelm::sources::poll {

// The result of one poll; the source fills the counters and notes.
struct PollReport {
    std::string at;  // RFC 3339 UTC, whole seconds
    std::vector<std::string> notes;
    std::optional<std::string> error;
    std::uint64_t items_seen = 0;
    std::uint64_t items_done = 0;
    std::uint64_t items_failed = 0;
    std::uint64_t items_retry = 0;
    std::uint64_t records = 0;

    // Keys "at", "items_seen", "items_done", "items_failed", "items_retry",
    // "records", "error" (null when none), "notes", in this order.
    std::string to_json_text() const;
    bool operator==(const PollReport&) const = default;
};

// How one batch of records settled.
struct DeliveryTally {
    std::optional<std::string> first_message;
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
    std::uint64_t retry = 0;
    bool operator==(const DeliveryTally&) const = default;
};

}  // namespace kelm::sources::poll
