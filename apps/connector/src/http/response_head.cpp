/*
 * Builds a reply's header block in one string reserved up front. The reply's headers pass through
 * server_owned first, so the Connection and Content-Length lines added at the end cannot be
 * duplicated.
 */
#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

namespace kelm::http::detail {

namespace beast_http = boost::beast::http;

bool server_owned(std::string_view name) {
    return header_name_equals(name, "content-length") || header_name_equals(name, "transfer-encoding") ||
           header_name_equals(name, "connection");
}

std::optional<std::string> response_head(int status, const std::vector<Header>& headers, unsigned version,
                                         bool keep_alive, std::size_t body_size) {
    // The upper bound also keeps the digit arithmetic below to three digits: 404 gives 4, 0 and 4.
    if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
    const std::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    std::string out;
    // The fixed text takes at most 59 bytes, which leaves five for the length digits; a longer
    // number only makes the string grow.
    std::size_t size = 64 + reason.size();
    for (const Header& h : headers) size += h.name.size() + h.value.size() + 4;
    out.reserve(size);
    out += "HTTP/";
    // The version is ten times the major plus the minor, so 11 is written as 1.1.
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += static_cast<char>('0' + status / 100);
    out += static_cast<char>('0' + status / 10 % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const Header& h : headers) {
        if (server_owned(h.name)) continue;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it
    // unless told to keep it.
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n\r\n";
    return out;
}

}  // namespace kelm::http::detail
