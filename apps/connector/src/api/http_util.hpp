// Header lookups and reply builders the router's layers share, over the
// plain request and reply model of the HTTP server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_types.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

// First header of that name, ASCII case-insensitive.
std::optional<std::string_view> find_header(const std::vector<http::Header>& headers, std::string_view name);
std::vector<std::string_view> find_headers(const std::vector<http::Header>& headers, std::string_view name);
// Replaces every header of that name by one.
void put_header(std::vector<http::Header>& headers, std::string_view name, std::string value);

// The path is `root` itself or lies below it ("/api" holds "/api/x", not
// "/apix").
bool path_under(std::string_view path, std::string_view root);

// Only visible ASCII (0x21-0x7E), spaces and tabs.
bool is_visible_ascii(std::string_view value);
// No control byte (0-8, 10-31, 127): the text may be sent as a header value.
bool is_header_value(std::string_view value);

http::Response json_response(int status, const nlohmann::json& body);
// The same for a body that is already JSON text.
http::Response json_text_response(int status, std::string body);
// "text/plain; charset=utf-8"
http::Response text_response(int status, std::string body);
// 200 with the body as a download of `content_type`; the file name goes
// into Content-Disposition as written, and a name holding a control
// character leaves the header out.
http::Response csv_download_response(std::string_view content_type, const std::optional<std::string>& file_name,
                                     std::string body);
http::Response to_response(const ApiReply& reply);
// The JSON reply of the record intake routes: a 503 also carries
// `retry-after`, the body's whole non-negative `retry_after_secs` (0 sent as
// 1), else 5.
http::Response json_reply(int status, const nlohmann::json& body);

// The text, or JSON null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);
// {"error": message} alone, as the access checks and the fallback answer;
// 401 adds `www-authenticate: Bearer`.
http::Response auth_error(int status, std::string_view message);

// The headers of any reply kind, for the layers that add to every reply.
std::vector<http::Header>& reply_headers(http::Reply& reply);

}  // namespace kelm::api
