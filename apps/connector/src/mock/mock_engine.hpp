// Answers one request to a mock service: the first endpoint whose method,
// path, query, headers and body conditions hold, its call counted, a fault
// or this call's response (after its delay, on the caller's executor with
// no lock or thread held), and one record in the call log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mock/mock_registry.hpp"
#include "mock/mock_template.hpp"

namespace kelm::mock {

struct MockRequest {
    std::string method;
    std::string path;   // below the service, not decoded
    std::string query;  // raw, without "?"
    TextPairs headers;
    std::string body;
    std::optional<std::string> node;
    // Values the call log shows masked besides the secrets and credentials
    // (a node's expanded environment variables); the mock is served them.
    std::vector<std::string> record_masks;
};

struct MockReply {
    std::uint16_t status = 200;
    TextPairs headers;
    std::string content_type;
    std::string body;
};

struct UnknownMockService {
    std::string name;
};

using MockOutcome = std::variant<MockReply, UnknownMockService>;

// A caller that gives up (its cancellation) ends the call where it waits:
// the call number stays used and no record is written.
boost::asio::awaitable<MockOutcome> serve_mock_request(MockServices& registry, std::string name,
                                                       MockRequest request);

// "%XX" decoded, "+" a space, then read as UTF-8 with U+FFFD.
std::string mock_percent_decode(std::string_view text);
TextPairs query_pairs(std::string_view query);
// Objects by the pattern's members, arrays position by position, anything
// else equal (1 and 1.0 differ).
bool json_subset(const nlohmann::json& pattern, const nlohmann::json& value);

}  // namespace kelm::mock
