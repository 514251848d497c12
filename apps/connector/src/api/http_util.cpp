/*
 * Looks up and replaces headers, checks text for header use and builds the replies the API sends.
 * JSON replies funnel down one path: json_reply() and to_response() go through json_response(),
 * which serializes the body for json_text_response(), and auth_error() enters through
 * to_response(). Header names are compared without regard to ASCII case. The functions share no
 * state, but the lookups return views into the caller's list.
 */
#include "api/http_util.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::api {

// The view points into the matching header's value, so it must not be used after the list is
// changed, for instance by put_header(). An absent header gives nullopt, while a present one with
// no text gives an empty view.
std::optional<std::string_view> find_header(const std::vector<http::Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (core::eq_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> find_headers(const std::vector<http::Header>& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (core::eq_ignore_ascii_case(h.name, name)) out.emplace_back(h.value);
    return out;
}

// `name` is read again after the erase, so it must not be a view into `headers`. The new header
// goes to the end of the list, wherever the old ones stood.
void put_header(std::vector<http::Header>& headers, std::string_view name, std::string value) {
    std::erase_if(headers, [&](const http::Header& h) { return core::eq_ignore_ascii_case(h.name, name); });
    headers.push_back(http::Header{std::string(name), std::move(value)});
}

// The size test comes first so that `path[root.size()]` exists. Pass `root` without a trailing
// slash: for root `/api/` the byte compared in `/api/x` is `x`, and the answer is false.
bool path_under(std::string_view path, std::string_view root) {
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Stricter than is_header_value(): bytes from 0x80 up, and so UTF-8 text beyond ASCII, are refused
// here but pass there. Empty text passes both.
bool is_visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

http::Response json_response(int status, const nlohmann::json& body) {
    return json_text_response(status, core::to_json_text(body));
}

http::Response json_text_response(int status, std::string body) {
    http::Response r;
    r.status = status;
    // Room for the request id the router adds to every reply.
    r.headers.reserve(2);
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(body);
    return r;
}

http::Response text_response(int status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

http::Response csv_download_response(std::string_view content_type, const std::optional<std::string>& file_name,
                                     std::string body) {
    http::Response r;
    r.status = 200;
    r.headers.push_back({"content-type", std::string(content_type)});
    if (file_name) {
        std::string disposition = "attachment; filename=\"" + *file_name + "\"";
        // The scan covers the whole value, but its fixed parts hold no control character, so the
        // file name alone decides. Tab (9) is let through.
        const bool control = std::any_of(disposition.begin(), disposition.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 32 && b != 9) || b == 127;
        });
        if (!control) r.headers.push_back({"content-disposition", std::move(disposition)});
    }
    r.body = std::move(body);
    return r;
}

http::Response to_response(const ApiReply& reply) {
    return json_response(reply.status, reply.body);
}

http::Response json_reply(int status, const nlohmann::json& body) {
    http::Response r = json_response(status, body);
    if (status != 503) return r;
    std::uint64_t secs = 5;
    // With 503, `retry_after_secs` of 30 sends `30` and 0 sends `1`, while -3, 2.5, the text "30"
    // or a missing field leaves 5. Unsigned values skip the sign test because a very large one
    // would turn negative when read as a signed 64-bit number.
    if (body.is_object()) {
        const auto it = body.find("retry_after_secs");
        // A negative or fractional value is no whole number of seconds.
        if (it != body.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
            secs = std::max<std::uint64_t>(it->get<std::uint64_t>(), 1);
    }
    r.headers.push_back({"retry-after", std::to_string(secs)});
    return r;
}

http::Response auth_error(int status, std::string_view message) {
    http::Response r = to_response(iam_error(status, std::string(message)));
    if (status == 401) r.headers.push_back({"www-authenticate", "Bearer"});
    return r;
}

// The lambda spells out its reference return type; plain deduction would return a copy, and
// headers added by the caller would be lost.
std::vector<http::Header>& reply_headers(http::Reply& reply) {
    return std::visit([](auto& r) -> std::vector<http::Header>& { return r.headers; }, reply);
}

bool is_header_value(std::string_view value) {
    for (const char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace kelm::api
