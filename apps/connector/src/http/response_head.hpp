// The header block of a reply with a known body, written as one text: the
// status line, the reply's own headers, then the framing the server owns.
// It is the text Beast's serializer writes for the same message, without
// Beast's per-field allocations and buffer sequences on every request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"

namespace kelm::http::detail {

// Headers the server owns: framing and connection management. A reply's own
// copies of them are never sent.
bool server_owned(std::string_view name);

// "HTTP/1.1 200 OK\r\n", the headers not owned by the server in their order,
// "Connection" as keep-alive needs it for the version, "Content-Length" and
// the empty line. None for an informational, 204 or 304 reply, whose
// framing differs; those stay with Beast's serializer.
std::optional<std::string> response_head(int status, const std::vector<Header>& headers, unsigned version,
                                         bool keep_alive, std::size_t body_size);

}  // namespace kelm::http::detail
