// One recorded call to a mock service, as the call log keeps it: masked,
// without credential headers, bodies cut.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::mock {

struct MockCall {
    std::uint64_t id = 0;
    std::string at;
    std::string service;
    std::optional<std::string> node;
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;
    std::string request_body;
    std::optional<std::string> endpoint;
    std::uint64_t call_number = 0;
    std::optional<std::string> fault;
    std::uint16_t status = 0;
    std::string response_body;
    std::uint64_t duration_ms = 0;
};

inline constexpr std::size_t mock_call_log_limit = 500;
inline constexpr std::size_t mock_call_text_limit = 16384;

// Credential headers left out, values masked and cut as `call_record_text`
// cuts; the last value of a repeated name stays.
std::map<std::string, std::string> recorded_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::vector<std::string>& masks = {});

// The values of the request's credential headers (the ones `recorded_headers`
// leaves out) as they may come back in a body: whole, the credential after
// an authorization scheme, and each cookie's value.
std::vector<std::string> credential_values(const std::vector<std::pair<std::string, std::string>>& headers);

// Masked (registered secrets and `credentials`, which a template may have
// echoed), then cut on a character boundary with "… [N bytes total]".
std::string call_record_text(std::string_view text, const std::vector<std::string>& credentials = {});

}  // namespace kelm::mock
