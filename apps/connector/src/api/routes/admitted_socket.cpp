/*
 * Puts a connection of its own between a session and the real one, so the session's text and
 * binary sends pass a check while incoming events go straight to the wrapped session. A send is
 * forwarded at once when the caller is known to be admitted. When that is not known, it joins a
 * queue and a recheck runs, whose result returns through the inner connection's post to release or
 * refuse the queue. One mutex guards the caller's state, the queue and both flags, and it is
 * released before the inner connection is called.
 */
#include "api/routes/admitted_socket.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace kelm::api::routes {
namespace {

// The connection a session sends through. While a credential is being
// resolved again, sends wait here in order; they go on when it still admits
// and are refused with the close when it does not.
class AdmittedConnection final : public http::WebSocketConnection,
                                 public std::enable_shared_from_this<AdmittedConnection> {
public:
    AdmittedConnection(std::shared_ptr<http::WebSocketConnection> inner, SocketCaller caller)
        : inner_(std::move(inner)), caller_(std::move(caller)) {}

    using WebSocketConnection::send_text;
    void send_text(std::string message, http::SendDone done) override {
        send(Outgoing{true, std::move(message), std::move(done)});
    }
    void send_binary(std::string message) override { send(Outgoing{false, std::move(message), nullptr}); }
    void send_ping(std::string payload) override { inner_->send_ping(std::move(payload)); }
    void close(std::uint16_t code, std::string reason) override { inner_->close(code, std::move(reason)); }
    void post(std::function<void()> work) override { inner_->post(std::move(work)); }

private:
    // One message on its way out; done is null for binary messages, which have no completion to
    // report.
    struct Outgoing {
        bool text = true;
        std::string message;
        http::SendDone done;
    };

    // The order of the tests matters. A running recheck queues the message before known_now is
    // asked, because forwarding it directly would overtake the ones already held.
    void send(Outgoing out) {
        std::unique_lock lock(mu_);
        if (ended_) {
            lock.unlock();
            refuse({std::move(out)});
            return;
        }
        if (rechecking_) {
            held_.push_back(std::move(out));
            return;
        }
        const std::optional<bool> known = caller_.known_now();
        if (known && *known) {
            lock.unlock();
            forward(std::move(out));
            return;
        }
        if (known) {
            ended_ = true;
            lock.unlock();
            end_access({std::move(out)});
            return;
        }
        // The flag and the first held message are set under one lock, so of two sends arriving
        // together one starts the recheck and the other queues behind it.
        rechecking_ = true;
        held_.push_back(std::move(out));
        SocketCaller::Recheck check = caller_.recheck();
        const auto blocking = caller_.blocking();
        lock.unlock();
        // The weak pointer lets the connection go while a check is still waiting or running; its
        // result is then dropped. The check is moved into the job, so running it touches no member
        // and needs no lock.
        auto job = [weak = weak_from_this(), check = std::move(check)] {
            const bool admitted = check.run();
            if (auto self = weak.lock())
                self->inner_->post([self, admitted, seen = check.seen] { self->rechecked(admitted, seen); });
        };
        // With no executor the check runs inside the sender's call, but its result is still
        // posted.
        if (blocking)
            boost::asio::post(blocking, std::move(job));
        else
            job();
    }

    // On the connection's thread. New sends keep waiting behind the held
    // ones until these are handed on, so the order stays the sender's.
    void rechecked(bool admitted, std::uint64_t seen) {
        std::unique_lock lock(mu_);
        if (!admitted) {
            ended_ = true;
            rechecking_ = false;
            std::deque<Outgoing> held = std::exchange(held_, {});
            lock.unlock();
            end_access(std::move(held));
            return;
        }
        // The value recorded is the one the recheck carried, not one read now, so a credential
        // that ends in between is not marked as passed.
        caller_.passed(seen);
        // The lock is dropped while forwarding, so the queue can refill. If A and B are held and C
        // arrives while they go out, C is queued and the next pass takes it. The flag is cleared
        // under the same lock that saw the queue empty.
        while (!held_.empty()) {
            std::deque<Outgoing> held = std::exchange(held_, {});
            lock.unlock();
            for (auto& out : held) forward(std::move(out));
            lock.lock();
        }
        rechecking_ = false;
    }

    void forward(Outgoing out) {
        if (out.text)
            inner_->send_text(std::move(out.message), std::move(out.done));
        else
            inner_->send_binary(std::move(out.message));
    }

    // Reached once per connection, since both callers set ended_ first and later sends stop at
    // that flag.
    void end_access(std::deque<Outgoing> refused) {
        inner_->close(kAccessEndedClose, std::string(kAccessEndedReason));
        this->refuse(std::move(refused));
    }

    // A refused send's answer comes later, as a written one's does, so a
    // sender never sees it inside its own call.
    void refuse(std::deque<Outgoing> refused) {
        for (auto& out : refused)
            if (out.done) inner_->post([done = std::move(out.done)] { done(false); });
    }

    std::shared_ptr<http::WebSocketConnection> inner_;
    std::mutex mu_;
    SocketCaller caller_;
    std::deque<Outgoing> held_;
    bool rechecking_ = false;
    bool ended_ = false;
};

class AdmittedSession final : public http::WebSocketSession {
public:
    AdmittedSession(std::shared_ptr<http::WebSocketSession> inner, SocketCaller caller)
        : inner_(std::move(inner)), caller_(std::move(caller)) {}

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        // The caller is copied, not moved, so the connection keeps its own state of what has been
        // checked.
        inner_->on_open(std::make_shared<AdmittedConnection>(std::move(connection), caller_));
    }
    void on_text(std::string message) override { inner_->on_text(std::move(message)); }
    void on_binary(std::string message) override { inner_->on_binary(std::move(message)); }
    void on_ping(std::string_view payload) override { inner_->on_ping(payload); }
    void on_pong(std::string_view payload) override { inner_->on_pong(payload); }
    void on_close(std::uint16_t code) override { inner_->on_close(code); }

private:
    std::shared_ptr<http::WebSocketSession> inner_;
    SocketCaller caller_;
};

}  // namespace

std::shared_ptr<http::WebSocketSession> admitted_session(std::shared_ptr<http::WebSocketSession> session,
                                                         std::optional<SocketCaller> caller) {
    if (!caller) return session;
    return std::make_shared<AdmittedSession>(std::move(session), std::move(*caller));
}

}  // namespace kelm::api::routes
