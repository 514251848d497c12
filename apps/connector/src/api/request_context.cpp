/*
 * Holds the locking behind the per-request audit detail and the choice of a request id. Writers
 * add to the detail under one mutex, and take empties it under the same mutex, so a set running at
 * the same time lands wholly before or wholly after the handover.
 */
#include "api/request_context.hpp"

#include <array>

#include "api/http_util.hpp"
#include "core/base64.hpp"
#include "core/thread_random.hpp"

namespace kelm::api {

// A key set twice keeps the later value.
void AuditCtx::set(std::string key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    detail_[std::move(key)] = std::move(value);
}

void AuditCtx::set_error(std::string message) {
    std::lock_guard lock(mutex_);
    error_ = std::move(message);
}

std::pair<nlohmann::json, std::optional<std::string>> AuditCtx::take() {
    std::lock_guard lock(mutex_);
    // Both members are reset in the same step as they are read, so a second take with no set
    // between gives an empty object and no error.
    auto out = std::make_pair(std::exchange(detail_, nlohmann::json::object()), std::exchange(error_, std::nullopt));
    return out;
}

namespace {

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

}  // namespace

std::string request_id_for(const http::Request& request) {
    if (auto given = find_header(request.headers, "x-request-id")) {
        bool ok = !given->empty() && given->size() <= 64;
        for (const char c : *given) ok = ok && is_id_char(c);
        if (ok) return std::string(*given);
    }
    // Ids only need to differ: the thread's generator, not a system call.
    std::array<std::uint8_t, 9> bytes{};
    core::fill_thread_random(bytes);
    std::string id = "req_";
    // Nine bytes are 72 bits, exactly 12 characters of 6 bits each, so there is no padding.
    id += core::base64url_encode(std::span<const std::uint8_t>(bytes));
    return id;
}

}  // namespace kelm::api
