// Small helpers every service file of a server connection shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "opcua/crypto.hpp"
#include "server/server_connection.hpp"

namespace kelm::opcua {

inline constexpr std::size_t kNonceLength = 32;

inline DateTime now_utc() {
    return DateTime::from_unix_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

inline NodeId n0(std::uint32_t i) {
    return NodeId{0, i};
}

template <class T>
std::vector<std::uint8_t> message(std::uint32_t type, const T& value) {
    return encode_message(type, value);
}

inline std::vector<std::uint8_t> random_nonce(std::size_t length) {
    auto bytes = crypto::random_bytes(length);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>(length, 0);
}

inline DataValue bad(StatusCode code) {
    DataValue v;
    v.status = code;
    return v;
}

inline DataValue good(Variant value) {
    DataValue v;
    v.value = std::move(value);
    return v;
}

}  // namespace kelm::opcua
