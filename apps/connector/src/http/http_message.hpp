// The plain request and reply that the HTTP server hands to the rest of the
// service. Handlers, the router and the access middleware see only these
// types; Boost.Beast stays inside the server.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::http {

struct Header {
    std::string name;  // as received or as it will be sent
    std::string value;
};

// HTTP field names compare ASCII case-insensitively.
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b);

// Typed values that layers attach to a request (request id, audit context,
// identity): one slot per type. A request holds a handful, so the slots are
// a short list searched in order, keyed by an address that is one per type
// in the program, instead of a hash table that hashed each type's name and
// allocated a node per value on every request.
class Extensions {
public:
    template <class T>
    void insert(T value) {
        for (Slot& slot : slots_)
            if (slot.key == key<T>()) {
                slot.value = std::move(value);
                return;
            }
        if (slots_.empty()) slots_.reserve(kTypicalSlots);
        slots_.push_back(Slot{key<T>(), std::any(std::move(value))});
    }
    template <class T>
    T* get() {
        for (Slot& slot : slots_)
            if (slot.key == key<T>()) return std::any_cast<T>(&slot.value);
        return nullptr;
    }
    template <class T>
    const T* get() const {
        for (const Slot& slot : slots_)
            if (slot.key == key<T>()) return std::any_cast<T>(&slot.value);
        return nullptr;
    }

private:
    static constexpr std::size_t kTypicalSlots = 8;
    template <class T>
    static constexpr char kKeyOf = 0;
    template <class T>
    static const void* key() {
        return &kKeyOf<std::remove_cv_t<T>>;
    }
    struct Slot {
        const void* key;
        std::any value;
    };
    std::vector<Slot> slots_;
};

// Fires once when the client of a request goes away while its reply is
// pending; the work that answers the request stops at its current wait.
class Cancellation {
public:
    [[nodiscard]] bool cancelled() const;
    // `fn` runs once when the request is cancelled, on the thread that
    // cancels it (at once, here, when that has happened already). The id
    // takes it back with `forget`.
    std::uint64_t on_cancel(std::function<void()> fn);
    void forget(std::uint64_t id);
    void cancel();

private:
    mutable std::mutex mu_;
    bool cancelled_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

struct Request {
    std::string method;           // "GET", as received
    std::string target;           // the raw request target, undecoded
    std::vector<Header> headers;  // in arrival order
    std::string body;             // empty until the body has been read
    std::string peer_address;     // the connection's peer IP address as text
    std::uint16_t peer_port = 0;
    bool websocket_upgrade = false;  // the header asks for a WebSocket upgrade
    Extensions extensions;
    // Fired by the server when the peer closes while the reply is pending.
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();

    // First header of that name, compared ASCII case-insensitively.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // Every value of that name, in arrival order.
    [[nodiscard]] std::vector<std::string_view> headers_named(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;

    // Replaces every header of that name (ASCII case-insensitive) by one.
    void set_header(std::string_view name, std::string value);
    void add_header(std::string name, std::string value);
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

    static Response json(int status, std::string body);  // application/json
    static Response text(int status, std::string body);  // text/plain; charset=utf-8
};

// A body written piece by piece (server-sent events for /mcp). `next` returns
// the next chunk, or nothing when the body is complete. The server calls it
// from its own executor; a handler that waits for data must not block a
// thread (the callable is polled through the awaitable the server gives it).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Waits for the next chunk; an empty optional ends the body. `deliver`
    // is called exactly once per call, possibly from another thread.
    virtual void next(std::function<void(std::optional<std::string>)> deliver) = 0;
    // The client went away or the server is shutting down.
    virtual void cancel() {}
};

struct StreamingResponse {
    int status = 200;
    std::vector<Header> headers;
    std::shared_ptr<BodyStream> body;
};

// Called once per queued message: true once the socket has written it,
// false when it never will be (the queue dropped it, the write failed or
// the socket closed). Runs on the connection's executor.
using SendDone = std::function<void(bool sent)>;

// What a connection does with a message that would take its send queue past
// a limit: drop the oldest queued messages (a live view that may lose some)
// or end the connection (a stream whose order must have no gap).
enum class WsOverflow { drop_oldest, close };

// The bound of one connection's send queue: the messages written to the
// socket and not yet taken by the peer wait here, so a peer that stops
// reading holds at most this much.
struct WsSendLimits {
    std::size_t max_messages = 64;
    std::size_t max_bytes = 8 * 1024 * 1024;
    WsOverflow overflow = WsOverflow::close;
    // How long a close may take, from the ask to the peer's answer. A peer
    // that does not read holds the close frame behind the message being
    // written; past this the socket closes without it. A reading peer
    // answers well within it.
    std::chrono::milliseconds close_grace{5000};
};

// The bound on what a session holds of its client's messages while it
// cannot take them (a send to that same client waits): the server reads on,
// so a client that sends without reading would fill memory. Two messages of
// the largest size the server reads.
struct WsInboxLimits {
    std::size_t max_messages = 4096;
    std::size_t max_bytes = 8 * 1024 * 1024;
};

// A session's inbox counted against its limits; a message refused here ends
// the session with 1009.
class WsInboxCount {
public:
    explicit WsInboxCount(WsInboxLimits limits = {}) : limits_(limits) {}
    // Counts a message of `bytes` when it fits; false when it does not.
    bool admit(std::size_t bytes) {
        if (messages_ >= limits_.max_messages || bytes > limits_.max_bytes - bytes_) return false;
        ++messages_;
        bytes_ += bytes;
        return true;
    }
    // The session took what it held.
    void clear() {
        messages_ = 0;
        bytes_ = 0;
    }

private:
    WsInboxLimits limits_;
    std::size_t messages_ = 0;
    std::size_t bytes_ = 0;
};

// The server side of one open WebSocket, as a session sees it. Sends are
// queued within the connection's `WsSendLimits` and may be called from any
// thread. A session that produces faster than a peer may read sends with a
// `SendDone` and waits for it before the next message.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    void send_text(std::string message) { send_text(std::move(message), nullptr); }
    virtual void send_text(std::string message, SendDone done) = 0;
    virtual void send_binary(std::string message) = 0;
    virtual void send_ping(std::string payload) = 0;
    // Starts the closing handshake with this status code and reason.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Runs `work` on the connection's executor, never inline: a session
    // woken from another thread continues there without a thread of its own.
    virtual void post(std::function<void()> work) = 0;
};

// What a WebSocket route gives the server. Messages are at most 4 MiB; a
// larger one closes the socket with 1009.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;
    virtual void on_open(std::shared_ptr<WebSocketConnection> connection) = 0;
    virtual void on_text(std::string message) = 0;
    virtual void on_binary(std::string message) { (void)message; }
    virtual void on_ping(std::string_view payload) { (void)payload; }
    virtual void on_pong(std::string_view payload) { (void)payload; }
    // The socket is closed (by either side, or the server shutting down with
    // 1001); no send after this reaches the peer.
    virtual void on_close(std::uint16_t code) = 0;
};

struct WebSocketUpgrade {
    std::vector<Header> headers;  // extra headers on the 101 reply
    std::shared_ptr<WebSocketSession> session;
    WsSendLimits send_limits{};
};

using Reply = std::variant<Response, StreamingResponse, WebSocketUpgrade>;

}  // namespace kelm::http
