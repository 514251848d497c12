// Small helpers every service set of a server connection shares.
#pragma once

#include <cstdint>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/status.hpp"
#include "server/server_session.hpp"

namespace kelm::opcua {

inline constexpr std::size_t kNonceLength = 32;

// Namespace 0 holds the ids the OPC UA standard itself defines.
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

// A result that carries a status and no value, for a read that failed.
inline DataValue bad(StatusCode code) {
    DataValue v;
    v.status = code;
    return v;
}

// The status stays unset, which the encoding takes as Good.
inline DataValue good(Variant value) {
    DataValue v;
    v.value = std::move(value);
    return v;
}

// The request handle is copied back because the client matches answers to its calls by it.
inline ResponseHeader response_header(const RequestHeader& request, StatusCode result = status::Good) {
    ResponseHeader h;
    h.timestamp = DateTime::now();
    h.request_handle = request.request_handle;
    h.service_result = result;
    return h;
}

// A fault is a bare response header under the ServiceFault type, whatever service was asked for.
inline std::vector<std::uint8_t> fault(const RequestHeader& header, StatusCode code) {
    return encode_message(type_id::ServiceFault, response_header(header, code));
}

// Answers a waiting Publish request with a fault.
inline void refuse_publish(Outbox& outbox, const PendingPublish& pending, StatusCode code) {
    // The request's own header is gone by now, so one is rebuilt with the handle, the one field
    // response_header reads.
    RequestHeader h;
    h.request_handle = pending.request_handle;
    outbox.push_back(Outgoing{pending.request_id, fault(h, code)});
}

}  // namespace kelm::opcua
