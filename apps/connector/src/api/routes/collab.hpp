// The shared draft from outside the editor: its state, its deploy through
// the one deploy road, its discard; and the editors' socket, which binds a
// connection to the engine's collaboration room.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "api/routes/socket_caller.hpp"
#include "core/record.hpp"
#include "http/http_message.hpp"
#include "iam/role.hpp"

namespace kelm::collab {
class CollabRoom;
}

namespace kelm::api::routes {

inline constexpr std::chrono::seconds kCollabHelloWait{10};
inline constexpr std::chrono::seconds kCollabIdle{90};

struct CollabDeployBody {
    std::optional<std::string> message;
    std::optional<std::uint64_t> if_version;
};

// What a socket keeps from its upgrade for its whole life.
struct CollabPeerParams {
    std::string name;  // cleaned
    std::optional<std::string> email;
    iam::Role role;
    std::optional<std::string> protected_environment;
    // Whose access the session checks before each frame that acts; none
    // for the configured API token.
    std::optional<SocketCaller> caller;
    // `iam::Identity::account`: change ids are told apart by it.
    std::string account;
};

// Limits of one socket session; tests shorten them.
struct CollabTimeouts {
    std::chrono::milliseconds hello = kCollabHelloWait;
    std::chrono::milliseconds idle = kCollabIdle;
};

struct CollabApi {
    // {epoch, seq, base_version, authors, peers, live_version, unsaved,
    // protected[, flow]}.
    static ApiReply draft(const ApiState& state, bool with_flow);
    // The draft made live by `caller` through FlowApi::deploy, crediting
    // the other authors.
    static boost::asio::awaitable<ApiReply> deploy(ApiState state, std::string caller, AuditCtx* audit,
                                                   CollabDeployBody body);
    // The draft reset to the live flow for everyone.
    static ApiReply discard(const ApiState& state, const std::string& caller, AuditCtx* audit);
    // One editor's session on the room, run on `runtime` once the socket opens.
    static std::shared_ptr<http::WebSocketSession> session(boost::asio::any_io_executor runtime,
                                                           std::shared_ptr<collab::CollabRoom> room,
                                                           CollabPeerParams params, CollabTimeouts timeouts = {});
};

class RouteMount;
void mount_collab_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {
template <>
struct RecordInfo<api::routes::CollabDeployBody> {
    using C = api::routes::CollabDeployBody;
    static constexpr std::string_view name = "CollabDeployBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("message", &C::message), field("if_version", &C::if_version)};
};
extern template Result<api::routes::CollabDeployBody> read_value<api::routes::CollabDeployBody>(ValueSource&,
                                                                                                NullPolicy);
}  // namespace kelm::core
