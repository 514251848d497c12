// Sending on a WebSocket from a coroutine: the coroutine resumes once the
// socket has written the message, so a session sends no faster than its
// peer reads and holds nothing of its own meanwhile.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.hpp"

namespace kelm::http {

// True once written; false when it never will be. Resumes on the calling
// coroutine's executor.
boost::asio::awaitable<bool> send_text_awaited(std::shared_ptr<WebSocketConnection> connection, std::string text);

}  // namespace kelm::http
