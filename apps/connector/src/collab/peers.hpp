// Who is in the collaboration room: the connected peers with their colour,
// role and last presence, and the rate limit on a connection's presence
// messages. The room holds one table under its lock; nothing here locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "iam/role.hpp"

namespace kelm::collab {

inline constexpr double kPresenceBurst = 30.0;
inline constexpr double kPresencePerSecond = 60.0;

// The twelve peer colours, in hash order.
inline constexpr std::array<std::string_view, 12> collab_palette = {"#e5484d", "#f76808", "#c58a00", "#30a46c",
                                                                    "#12a594", "#0091ff", "#3e63dd", "#8e4ec6",
                                                                    "#d6409f", "#7c66dc", "#00a2c7", "#a07b5b"};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

struct Peer {
    std::string name;
    std::optional<std::string> email;
    iam::Role role;
    std::string color;
    std::optional<nlohmann::json> presence;  // cursor, selection, editing, flow, view
    std::int64_t joined_ms = 0;
    std::optional<std::string> readonly_reason;  // "role" or "protected"
};

// A bucket of 30 tokens refilled at 60 per second; one presence message
// takes one.
struct PresenceLimiter {
    double tokens = kPresenceBurst;
    std::chrono::steady_clock::time_point last_refill = std::chrono::steady_clock::now();

    bool take(std::chrono::steady_clock::time_point now);
};

class PeerTable {
public:
    // A new client id for `peer`, whose colour is chosen here: the one its
    // name already has in the room, else the first free colour from its
    // name's hash on, else that hash's colour.
    std::uint64_t add(Peer peer);
    bool remove(std::uint64_t client);
    const Peer* find(std::uint64_t client) const;
    // False when the client has left.
    bool set_presence(std::uint64_t client, nlohmann::json presence);

    nlohmann::json to_json(std::uint64_t client) const;
    // Every peer but `except`, in ascending client id.
    nlohmann::json list_json(std::optional<std::uint64_t> except = std::nullopt) const;

private:
    std::string color_for(const std::string& name) const;

    std::map<std::uint64_t, Peer> peers_;
    std::uint64_t next_client_ = 1;
};

}  // namespace kelm::collab
