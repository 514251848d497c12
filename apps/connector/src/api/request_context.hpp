// What the outer layers attach to every API request: its id, its audit
// context, and the shared access settings; handlers read them as request
// extensions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ip_block.hpp"
#include "http/http_message.hpp"
#include "iam/session/iam_state.hpp"

namespace kelm::api {

// The request's id, echoed in the reply's `x-request-id`.
struct RequestId {
    std::string value;
};

// The per-request audit detail that handlers fill and the access guard
// records after the handler has answered.
class AuditCtx {
public:
    void set(std::string key, nlohmann::json value);
    void set_error(std::string message);
    // Takes the detail object and the error message out, leaving both empty.
    std::pair<nlohmann::json, std::optional<std::string>> take();

private:
    std::mutex mutex_;
    nlohmann::json detail_ = nlohmann::json::object();
    std::optional<std::string> error_;
};
using AuditCtxRef = std::shared_ptr<AuditCtx>;

// The API's shared access settings, one record for the whole listener.
struct ApiSecurity {
    std::string bind_addr;                  // connector.bind_addr
    std::vector<std::string> cors_origins;  // connector.cors_origins, as configured
    // Whether a mock service of that name exists and is public; unset: none
    // is.
    std::function<bool(std::string_view name)> is_public_mock;
    // The configured API token, the identity stores and single sign-on;
    // never null (a default state has no token and no stores).
    iam::IamStateRef iam = std::make_shared<iam::IamState>();
    // auth.trusted_proxies: the only peers whose forwarding headers name the
    // audited client.
    core::IpBlockList trusted_proxies;
    // Unix milliseconds for token expiry and sessions; unset: the system
    // clock.
    std::function<std::int64_t()> clock;
};
using ApiSecurityRef = std::shared_ptr<const ApiSecurity>;

// The client's X-Request-Id when it is 1 to 64 bytes of ASCII letters,
// digits, '-', '.', ':' and '_'; otherwise "req_" and 12 random characters.
std::string request_id_for(const http::Request& request);

}  // namespace kelm::api
