// One HTTP/1.1 connection: keep-alive loop, header first, the service's
// decision, then the body under the limit it gives, then the reply (plain,
// chunked stream or WebSocket upgrade).
#include <cstdint>
#include <limits>

#include <spdlog/spdlog.h>

#include "http/connection_executor.hpp"
#include "http/heap_release.hpp"
#include "http/response_head.hpp"
#include "http/server_core.hpp"

namespace kelm::http::detail {
namespace {

namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using RawRequest = http::request<http::string_body>;

// The peer's address as requests carry it, a mapped IPv4 one as IPv4.
std::string peer_text(const tcp::endpoint& peer) {
    return peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
               ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
               : peer.address().to_string();
}

Request to_request(const RawRequest& raw, const tcp::endpoint& peer, const std::string& peer_address) {
    Request r;
    r.method = std::string(raw.method_string());
    r.target = std::string(raw.target());
    r.headers.reserve(static_cast<std::size_t>(std::distance(raw.begin(), raw.end())));
    for (const auto& f : raw) r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    r.peer_address = peer_address;
    r.peer_port = peer.port();
    r.websocket_upgrade = beast::websocket::is_upgrade(raw);
    return r;
}

// Beast keeps a field's name and value lengths in 16 bits and throws on a
// longer one, which would end the connection unanswered. Such a field (a
// mock may echo a request's body into a header) is left out of the answers
// that go through Beast; the others are written by `response_head`.
bool fits_beast_field(const Header& h) {
    constexpr std::size_t kLongest = std::numeric_limits<std::uint16_t>::max() - 2;
    return h.name.size() <= kLongest && h.value.size() <= kLongest;
}

template <class Message>
void copy_headers(Message& m, const std::vector<Header>& headers) {
    for (const auto& h : headers)
        if (!server_owned(h.name) && fits_beast_field(h)) m.insert(h.name, h.value);
}

// After a reply that ends the connection: stop sending, then read and drop
// what the client still sends for a moment, so that closing does not reset
// the connection before the client has read the reply.
awaitable<void> lingering_close(Connection& c) {
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink{};
    std::size_t dropped = 0;
    c.end_idle();
    c.stream.expires_after(std::chrono::seconds(1));
    while (!ec && dropped < 64 * 1024 * 1024) {
        auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        ec = rec;
        dropped += n;
    }
    c.stream.socket().close(ec);
}

// A reply's bytes: each write the client takes bytes of moves the
// connection's deadline on by `reply_stall`, and the idle timer closes the
// socket of a client that stops reading, which fails the write.
template <class Buffers>
awaitable<bool> send_bytes(Connection& c, Buffers buffers) {
    const auto stall = c.reply_stall;
    auto [ec, n] = co_await asio::async_write(
        c.stream, buffers,
        [&c, stall](const boost::system::error_code& error, std::size_t sent) -> std::size_t {
            if (!error) c.begin_idle(stall);
            return asio::transfer_all()(error, sent);
        },
        tuple_awaitable);
    c.end_idle();
    co_return !ec;
}

// A head Beast serializes (no body, or an interim answer): short, so one
// deadline covers the whole of it.
template <class Message>
awaitable<bool> send_message(Connection& c, Message& message) {
    c.begin_idle(c.reply_stall);
    auto [ec, n] = co_await http::async_write(c.stream, message, tuple_awaitable);
    c.end_idle();
    co_return !ec;
}

awaitable<bool> write_response(Connection& c, Response res, unsigned version, bool head_only, bool keep_alive) {
    if (head_only) {
        // The same head the GET answer has, without its body.
        if (auto head = response_head(res.status, res.headers, version, keep_alive, res.body.size()))
            co_return co_await send_bytes(c, asio::buffer(*head));
        http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
        copy_headers(out, res.headers);
        out.content_length(res.body.size());
        out.keep_alive(keep_alive);
        co_return co_await send_message(c, out);
    }
    if (auto head = response_head(res.status, res.headers, version, keep_alive, res.body.size())) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(*head), asio::buffer(res.body)};
        co_return co_await send_bytes(c, parts);
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    copy_headers(out, res.headers);
    // These answers carry no body by definition; the serializer would
    // throw on one and the connection would end unanswered.
    if (res.status >= 200 && res.status != 204 && res.status != 304) out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    co_return co_await send_message(c, out);
}

awaitable<bool> write_stream(Connection& c, StreamingResponse res, unsigned version, bool keep_alive) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    copy_headers(out, res.headers);
    out.keep_alive(keep_alive);
    out.chunked(true);
    http::response_serializer<http::empty_body> sr{out};
    c.begin_idle(c.reply_stall);
    auto [hec, hn] = co_await http::async_write_header(c.stream, sr, tuple_awaitable);
    c.end_idle();
    auto body = res.body;
    if (hec || !body) {
        if (body) body->cancel();
        co_return false;
    }
    c.on_stop = [body] { body->cancel(); };
    bool ok = true;
    for (;;) {
        auto pending = std::make_shared<Pending<std::optional<std::string>>>();
        body->next(pending->deliver());
        auto chunk = co_await pending->wait();
        if (!chunk) break;
        if (chunk->empty()) continue;
        if (!co_await send_bytes(c, http::make_chunk(asio::buffer(*chunk)))) {
            body->cancel();
            ok = false;
            break;
        }
    }
    c.on_stop = nullptr;
    if (!ok) co_return false;
    co_return co_await send_bytes(c, http::make_chunk_last());
}

// Reads what the peer sends while the service works on its request: bytes
// stay in `buffer` for the next (pipelined) request, and the end of the
// stream fires the request's cancellation. Reading stops at `cap` buffered
// bytes, or when `stop` cancels it.
class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
public:
    PeerWatch(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer, std::shared_ptr<Cancellation> cancellation,
              std::size_t cap)
        : conn_(std::move(conn)),
          buffer_(buffer),
          cancellation_(std::move(cancellation)),
          cap_(cap),
          ended_(std::make_shared<Pending<bool>>()) {}

    void start() {
        asio::co_spawn(conn_->stream.get_executor(), run(shared_from_this()), asio::detached);
    }

    // Ends the watch; the buffer and the socket are the connection's again
    // once this returns.
    awaitable<void> stop() {
        stopping_ = true;
        if (reading_) {
            boost::system::error_code ec;
            conn_->stream.socket().cancel(ec);
        }
        co_await ended_->wait();
    }

private:
    static awaitable<void> run(std::shared_ptr<PeerWatch> self) {
        auto done = self->ended_->deliver();
        while (!self->stopping_ && self->buffer_.size() < self->cap_) {
            self->reading_ = true;
            auto [ec, n] = co_await self->conn_->stream.async_read_some(
                self->buffer_.prepare(std::min<std::size_t>(self->cap_ - self->buffer_.size(), 16384)),
                tuple_awaitable);
            self->reading_ = false;
            self->buffer_.commit(n);
            if (ec) {
                if (!self->stopping_) self->cancellation_->cancel();
                break;
            }
        }
        done(true);
    }

    std::shared_ptr<Connection> conn_;
    beast::flat_buffer& buffer_;
    std::shared_ptr<Cancellation> cancellation_;
    std::size_t cap_;
    std::shared_ptr<Pending<bool>> ended_;
    bool stopping_ = false;
    bool reading_ = false;
};

Response plain(int status, std::string text) {
    return Response::text(status, std::move(text));
}

// The answer to a header that could not be read. One over the limit is 414
// while its request line has not ended within the limit, else 431; Beast
// takes the request line off the buffer once it has parsed it.
Response header_refusal(const boost::system::error_code& ec, const http::request_parser<http::string_body>& parser,
                        const beast::flat_buffer& buffer, std::size_t header_max) {
    if (ec != http::error::header_limit) return plain(400, "bad request");
    const std::string_view buffered(static_cast<const char*>(buffer.data().data()),
                                    std::min(buffer.size(), header_max));
    const bool line_ended = !parser.get().target().empty() || buffered.find("\r\n") != std::string_view::npos;
    return line_ended ? plain(431, "request header fields too large") : plain(414, "uri too long");
}

// Whether the Transfer-Encoding fields, read as one list, name chunked
// alone: this server applies no other coding, and one before chunked
// (gzip, chunked) would hand the handler the body still coded.
bool chunked_alone(const http::request_parser<http::string_body>& parser) {
    std::size_t codings = 0;
    bool chunked = false;
    const auto [first, last] = parser.get().equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            ++codings;
            chunked = chunked || beast::iequals(coding, "chunked");
        }
    }
    return codings == 1 && chunked;
}

}  // namespace

// `place` is given back to the server's count as this frame ends.
awaitable<void> run_http_connection(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<Connection> conn,
                                    [[maybe_unused]] ConnectionPlace place) {
    auto& c = *conn;
    boost::system::error_code pec;
    const auto peer = c.stream.socket().remote_endpoint(pec);
    // Written once: every request of the connection carries the same text.
    const std::string peer_address = peer_text(peer);
    // Bounded: a chunk-size line, extension or trailer that never ends would
    // otherwise grow it for as long as the body may take. Body bytes leave
    // it as they are parsed, and a header errs at its limit before this.
    beast::flat_buffer buffer(2 * core->limits.header_max);
    for (;;) {
        if (c.stopping) break;
        c.phase = Connection::Phase::idle;
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(core->limits.header_max));
        // The body limit is the route's, known only after the header.
        parser.body_limit(boost::none);
        c.begin_idle(core->limits.idle_keep_alive);
        auto [rec, rn] = co_await http::async_read_header(c.stream, buffer, parser, tuple_awaitable);
        if (rec) {
            bool malformed = rec.category() == http::make_error_code(http::error::bad_target).category() &&
                             rec != http::error::end_of_stream && rec != http::error::partial_message;
            if (malformed && !c.stopping) {
                c.phase = Connection::Phase::busy;
                co_await write_response(c, header_refusal(rec, parser, buffer, core->limits.header_max), 11, false,
                                        false);
                co_await lingering_close(c);
            }
            break;
        }
        c.phase = Connection::Phase::busy;
        c.end_idle();
        const unsigned version = parser.get().version();
        // Beast frames only a body whose last coding is chunked and takes
        // any other as empty: its bytes would be read as the next request;
        // and no coding but chunked is undone here.
        // It refuses Content-Length beside chunked, not beside the others.
        // HTTP/1.0 has no transfer codings: a proxy of that age in front
        // would read the chunks as requests.
        if (parser.get().count(http::field::transfer_encoding) > 0 &&
            (!parser.chunked() || !chunked_alone(parser) || parser.content_length() || version < 11)) {
            co_await write_response(c, plain(400, "bad request"), version, false, false);
            co_await lingering_close(c);
            break;
        }
        const bool head_only = parser.get().method() == http::verb::head;
        bool keep_alive = parser.get().keep_alive();

        Request request = to_request(parser.get(), peer, peer_address);
        request.extensions.insert(ConnectionExecutor{c.stream.get_executor()});
        auto head = std::make_shared<Pending<HeadDecision>>();
        core->service->on_head(request, head->deliver());
        HeadDecision decision = co_await head->wait();

        std::optional<Reply> reply;
        if (decision.reply) {
            reply = std::move(*decision.reply);
            // The announced body is never read; the connection cannot be reused.
            if (!parser.is_done()) keep_alive = false;
        } else {
            const auto limit = decision.body_limit;
            if (!parser.is_done()) {
                auto announced = parser.content_length();
                bool too_large = announced && *announced > limit;
                if (!too_large) {
                    // An HTTP/1.0 client may not know the interim answer.
                    auto expect = parser.get()[http::field::expect];
                    if (version >= 11 && beast::iequals(expect, "100-continue")) {
                        http::response<http::empty_body> cont{http::status::continue_, version};
                        co_await send_message(c, cont);
                    }
                    parser.body_limit(limit);
                    // A route's own deadline cancels the read but keeps the
                    // socket open for its answer; the stream's own expiry
                    // would close it. A read that the parser answers from
                    // bytes already buffered has nothing on the socket to
                    // cancel, so the loop looks at the flag itself; a timer
                    // whose handler was already queued when the body ended
                    // does nothing.
                    struct BodyDeadline {
                        bool timed_out = false;
                        bool read_over = false;
                    };
                    std::optional<asio::steady_timer> deadline;
                    auto body_deadline = std::make_shared<BodyDeadline>();
                    if (decision.body_deadline) {
                        deadline.emplace(c.stream.get_executor(), *decision.body_deadline);
                        deadline->async_wait([conn, body_deadline](boost::system::error_code ec) {
                            if (ec || body_deadline->read_over) return;
                            body_deadline->timed_out = true;
                            conn->stream.socket().cancel(ec);
                        });
                    }
                    // The stream's limit is a stall limit: each read that
                    // brings bytes moves it, so that a large body over a slow
                    // link is read, and a client that stops sending is not.
                    boost::system::error_code bec;
                    while (!parser.is_done()) {
                        if (body_deadline->timed_out) {
                            bec = asio::error::operation_aborted;
                            break;
                        }
                        if (!deadline) c.stream.expires_after(core->limits.body_read);
                        auto [read_ec, read_n] =
                            co_await http::async_read_some(c.stream, buffer, parser, tuple_awaitable);
                        if (read_ec) {
                            bec = read_ec;
                            break;
                        }
                    }
                    c.stream.expires_never();
                    body_deadline->read_over = true;
                    if (deadline) deadline->cancel();
                    if (bec == http::error::body_limit) {
                        too_large = true;
                    } else if (bec && body_deadline->timed_out && !c.stopping) {
                        auto late = std::make_shared<Pending<Response>>();
                        core->service->on_body_timeout(request, late->deliver());
                        auto res = co_await late->wait();
                        co_await write_response(c, std::move(res), version, head_only, false);
                        co_await lingering_close(c);
                        break;
                    } else if (bec) {
                        // A malformed chunk, or the peer gone mid-body: the
                        // route may still answer before the connection closes.
                        // To a peer that has gone the write just fails.
                        if (!c.stopping) {
                            auto unread = std::make_shared<Pending<std::optional<Response>>>();
                            core->service->on_body_unreadable(request, unread->deliver());
                            auto res = co_await unread->wait();
                            if (res) {
                                co_await write_response(c, std::move(*res), version, head_only, false);
                                co_await lingering_close(c);
                            }
                        }
                        break;
                    }
                }
                if (too_large) {
                    auto finished = std::make_shared<Pending<Response>>();
                    core->service->on_body_too_large(request, plain(413, "request body too large"),
                                                     finished->deliver());
                    auto res = co_await finished->wait();
                    co_await write_response(c, std::move(res), version, head_only, false);
                    co_await lingering_close(c);
                    break;
                }
            }
            request.body = std::move(parser.get().body());
            auto handled = std::make_shared<Pending<Reply>>();
            core->service->handle(request, handled->deliver());
            // The peer is watched only while the service works: a reply that
            // came at once (the routes that answer on this thread) has no
            // work to cancel, and a pipelined request waits in the socket.
            // An upgrade hands the socket on; its early bytes are not ours.
            std::shared_ptr<PeerWatch> watch;
            if (!request.websocket_upgrade && !handled->ready()) {
                watch = std::make_shared<PeerWatch>(conn, buffer, request.cancellation, core->limits.header_max);
                watch->start();
            }
            reply = co_await handled->wait();
            // A peer that only shut its sending side still reads the reply.
            if (watch) co_await watch->stop();
        }

        if (c.stopping || core->stopping.load()) keep_alive = false;
        // An interim status as the final answer leaves the client waiting for
        // another one; the connection cannot go on.
        if (const auto* res = std::get_if<Response>(&*reply); res && res->status < 200) keep_alive = false;
        if (const auto* st = std::get_if<StreamingResponse>(&*reply); st && st->status < 200) keep_alive = false;
        bool ok = false;
        if (auto* res = std::get_if<Response>(&*reply)) {
            ok = co_await write_response(c, std::move(*res), version, head_only, keep_alive);
        } else if (auto* st = std::get_if<StreamingResponse>(&*reply)) {
            ok = co_await write_stream(c, std::move(*st), version, keep_alive);
            if (c.stopping) keep_alive = false;
        } else {
            auto& up = std::get<WebSocketUpgrade>(*reply);
            if (!request.websocket_upgrade || !up.session) {
                co_await write_response(c, plain(400, "expected a WebSocket upgrade"), version, false, false);
                co_await lingering_close(c);
                break;
            }
            c.cancel_idle();
            co_await run_websocket(core, conn, parser.release(), std::move(up));
            co_return;
        }
        // The request's body is freed before the heap is trimmed.
        const std::size_t body_bytes = request.body.size();
        std::string().swap(request.body);
        release_heap_after(body_bytes);
        if (!ok) break;
        if (!keep_alive) {
            co_await lingering_close(c);
            break;
        }
    }
    c.cancel_idle();
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.socket().close(ec);
}

}  // namespace kelm::http::detail
