/*
 * Keeps the connected peers, gives each an id and a colour, and writes them as the JSON that the
 * room sends. Adding a peer picks its colour from those present, so the outcome depends on who is
 * there at that moment. The presence limiter stands apart and works on one connection's own
 * bucket.
 */
#include "collab/peers.hpp"

#include <algorithm>
#include <utility>

namespace kelm::collab {

using nlohmann::json;

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : bytes) {
        // The cast keeps a byte above 0x7F from being sign-extended into the upper bits; the
        // product below wraps modulo 2^64, as the hash expects.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

bool PresenceLimiter::take(std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_refill).count();
    // An empty bucket is full again after half a second (0.5 * 60 = 30). A `now` before the last
    // refill adds nothing instead of taking tokens away.
    tokens = std::min(tokens + kPresencePerSecond * std::max(seconds, 0.0), kPresenceBurst);
    last_refill = now;
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

std::string PeerTable::color_for(const std::string& name) const {
    for (const auto& [id, peer] : peers_)
        if (peer.name == name) return peer.color;
    const std::uint64_t h = fnv1a_64(name);
    for (std::uint64_t k = 0; k < collab_palette.size(); ++k) {
        // The search wraps round: a hash at index 10 tries 10, 11, 0, 1 and so on.
        const std::string_view candidate = collab_palette[(h + k) % collab_palette.size()];
        const bool used =
            std::any_of(peers_.begin(), peers_.end(), [&](const auto& entry) { return entry.second.color == candidate; });
        if (!used) return std::string(candidate);
    }
    return std::string(collab_palette[h % collab_palette.size()]);
}

std::uint64_t PeerTable::add(Peer peer) {
    const std::uint64_t client = next_client_++;
    // Must come before the peer enters the table, or the search by name would find the peer itself
    // with its colour still unset.
    peer.color = color_for(peer.name);
    peers_[client] = std::move(peer);
    return client;
}

bool PeerTable::remove(std::uint64_t client) {
    return peers_.erase(client) > 0;
}

const Peer* PeerTable::find(std::uint64_t client) const {
    auto it = peers_.find(client);
    return it == peers_.end() ? nullptr : &it->second;
}

bool PeerTable::set_presence(std::uint64_t client, json presence) {
    auto it = peers_.find(client);
    if (it == peers_.end()) return false;
    it->second.presence = std::move(presence);
    return true;
}

// The client must be in the table, since `at` throws for an unknown id.
json PeerTable::to_json(std::uint64_t client) const {
    const Peer& peer = peers_.at(client);
    json p{
        {"client", client},           {"name", peer.name},   {"email", peer.email ? json(*peer.email) : json(nullptr)},
        {"role", peer.role.as_str()}, {"color", peer.color}, {"readonly", peer.readonly_reason.has_value()},
        {"joined_ms", peer.joined_ms}};
    for (const char* member : {"cursor", "selection", "editing", "flow", "view"})
        p[member] = peer.presence ? peer.presence->value(member, json(nullptr)) : json(nullptr);
    return p;
}

json PeerTable::list_json(std::optional<std::uint64_t> except) const {
    json out = json::array();
    for (const auto& [client, peer] : peers_)
        if (client != except) out.push_back(to_json(client));
    return out;
}

}  // namespace kelm::collab
