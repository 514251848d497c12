// The readers of request bodies, query strings and path segments that every
// handler shares. Their refusals are plain text and come before the handler
// runs: 415 without a JSON content type, 400 for unreadable input, 422 for a
// JSON body that does not fit its record, naming the failing value's path.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "core/record.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

// A refusal of the HTTP layer, answered in plain text.
using Refusal = http::Response;

// "application/json" or any "application/<x>+json", parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// 415 unless the request declares JSON, 400 unless the body is JSON text.
std::expected<nlohmann::json, Refusal> read_json_body_value(const http::Request& request);

namespace detail {
std::optional<Refusal> check_json_body(const http::Request& request);
Refusal unfit_body(const Error& error);
}  // namespace detail

// The same refusals without building the value, for a handler that reads
// the text itself.
inline std::optional<Refusal> check_json_body(const http::Request& request) {
    return detail::check_json_body(request);
}

// 400 "Request body didn't contain valid UTF-8: invalid utf-8 sequence"
// unless a text body is UTF-8.
std::optional<Refusal> check_text_body(const http::Request& request);

// The body as a typed record: the checks above, then 422 "Failed to
// deserialize the JSON body into the target type: <path>: <reason>".
template <class T>
std::expected<T, Refusal> read_json_body(const http::Request& request) {
    if (auto refused = detail::check_json_body(request)) return std::unexpected(std::move(*refused));
    auto record = core::read_json_text<T>(request.body);
    if (!record) return std::unexpected(detail::unfit_body(record.error()));
    return std::move(*record);
}

// Decoded values of the keys a route knows; other keys are ignored. A known
// key given twice is refused with 400 "Failed to deserialize query string:
// duplicate field `key`".
using QueryValues = std::map<std::string, std::string, std::less<>>;
std::expected<QueryValues, Refusal> read_query(std::string_view raw_query,
                                               std::initializer_list<std::string_view> known_keys);

// A known query value as a whole number; absent keys give none.
std::expected<std::optional<std::uint64_t>, Refusal> query_u64(const QueryValues& values, std::string_view key);
std::expected<std::optional<std::int64_t>, Refusal> query_i64(const QueryValues& values, std::string_view key);
// A known query value spelled "true" or "false"; absent keys give none.
std::expected<std::optional<bool>, Refusal> query_bool(const QueryValues& values, std::string_view key);

// A captured path segment, percent-decoded ('+' stays); 400 "Invalid URL:
// Invalid UTF-8 in `name`" when the bytes are not UTF-8.
std::expected<std::string, Refusal> decode_path_segment(std::string_view name, std::string_view raw);

// A path segment as an unsigned 64-bit number, or 400 "Invalid URL: Cannot
// parse `text` to a `u64`".
std::expected<std::uint64_t, Refusal> path_u64(std::string_view text);

}  // namespace kelm::api
