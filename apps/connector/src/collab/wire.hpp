// The small pieces of the collaboration wire format the room and the socket
// session share: the plain error message, the hello's catch-up position and
// the cleaning of presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::collab {

// {"type":"error","code":..,"message":..} as text.
std::string collab_error(std::string_view code, std::string_view message);

// Where a client says it stands: an `epoch` that is not a string, or a `seq`
// that is not a non-negative integer, counts as not given.
struct HelloPosition {
    std::optional<std::string> epoch;
    std::optional<std::uint64_t> seq;
};
HelloPosition read_hello(const nlohmann::json& message);

// A change id: a string of at most 64 bytes, else none.
std::optional<std::string> read_cid(const nlohmann::json& entry);

// The five presence members of a client message, cleaned: numbers must be
// finite and below 1e9 in size, ids 1-128 bytes, lists at most 500 ids.
nlohmann::json clean_presence(const nlohmann::json& message);

}  // namespace kelm::collab
