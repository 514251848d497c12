/*
 * Serves the MCP endpoint over HTTP: on_head sets how large a body may be, then handle sorts the
 * request by path and method. A POST goes through post, which gives either a finished response or
 * a PendingToolCall, and run_tool_call turns the latter into a coroutine that answers later
 * through the same callback. Sessions are opened by "initialize", looked up on later messages
 * together with their owner, and closed by DELETE. Tool calls share one ToolShared, while each
 * gets a ToolCallEnv of its own.
 */
#include "api/mcp/mcp_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "api/client_address.hpp"
#include "api/http_util.hpp"
#include "api/mcp/mcp_protocol.hpp"
#include "api/mcp/mcp_resources.hpp"
#include "api/mcp/mcp_rpc.hpp"
#include "api/mcp/mcp_server_info.hpp"
#include "api/mcp/tool_audit.hpp"
#include "api/route_table.hpp"
#include "iam/identity.hpp"

namespace kelm::api::mcp {
namespace {

http::Response rpc_response(int status, std::string body) {
    return http::Response::json(status, std::move(body));
}

// For messages refused at the transport level, where the HTTP status tells the failure as well as
// the JSON-RPC code does.
http::Response rpc_refusal(int status, const nlohmann::json& id, int code, std::string_view message) {
    return rpc_response(status, rpc_error_text(id, code, message));
}

http::Response accepted() {
    http::Response r;
    r.status = 202;
    return r;
}

http::Response not_allowed() {
    http::Response r = json_response(405, nlohmann::json{{"error", "method not allowed"}});
    r.set_header("allow", "POST, DELETE");
    return r;
}

// The router's checks always attach the caller; a request without one
// still gets sessions of its own, apart from every named caller.
McpOwner owner_of(const http::Request& request) {
    if (const auto* identity = request.extensions.get<iam::Identity>()) return McpOwner::of(*identity);
    return McpOwner{iam::Identity::Kind::Legacy, {}};
}

// Without a "?" find gives npos and substr keeps the whole target; "/?a=1" gives "/".
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Answers with HTTP 200: the message itself was well formed, and only its parameters are refused
// inside the JSON-RPC answer.
http::Response invalid_params(const nlohmann::json& id, std::string_view message) {
    return rpc_response(200, rpc_error_text(id, kInvalidParams, message));
}

// What a dropped call leaves for a peer that is no longer there.
http::Response client_gone() {
    return http::Response::text(503, std::string(kClientWentAway));
}

}  // namespace

// The initialisers after the first read options_ and not the moved-from parameter, so options_ has
// to stay declared ahead of sessions_ and shared_. The draft store is created once here, so tool
// calls of the same server see the same drafts.
McpServer::McpServer(McpServerOptions options)
    : options_(std::move(options)),
      sessions_(options_.session_idle, options_.clock),
      shared_(std::make_shared<const ToolShared>(
          ToolShared{options_.state, options_.blocking, std::make_shared<drafts::SessionDraftStore>(),
                     options_.read_only})) {}

void McpServer::on_head(http::Request& request, std::function<void(http::HeadDecision)> done) {
    // import_lookup_csv carries a whole CSV document in its arguments; only
    // a caller who may call it gets the room, the others the API's own
    // limit (a body is parsed whole before its method is looked at).
    const auto* identity = request.extensions.get<iam::Identity>();
    // A request without an identity gets the default limit. The tool's name is still unknown at
    // this point, so the larger room depends on the role alone and post checks the name later.
    const bool may_import = identity != nullptr && identity->role >= iam::Role::Editor;
    done(http::HeadDecision{std::nullopt, may_import ? kLookupImportBodyLimit : kDefaultBodyLimit});
}

// The work holds the request by reference and may run after this returns, so the request must live
// until done is called. Each path calls done once, or hands it to run_tool_call to do so.
void McpServer::handle(http::Request& request, std::function<void(http::Reply)> done) {
    auto work = [this, &request, done = std::move(done)]() mutable {
        const std::string_view path = path_of(request.target);
        if (path != "/" && !path.empty()) return done(to_response(iam_error(404, "not found")));
        if (request.method == "POST") {
            auto posted = post(request);
            if (auto* pending = std::get_if<PendingToolCall>(&posted))
                return run_tool_call(request, std::move(*pending), std::move(done));
            return done(std::get<http::Response>(std::move(posted)));
        }
        if (request.method == "DELETE") return done(end_session(request));
        // No server-initiated messages: no event stream to open.
        done(not_allowed());
    };
    // Without a runner the work is done on the calling thread, and done may be called before
    // handle returns.
    if (options_.run)
        options_.run(std::move(work));
    else
        work();
}

// A missing header is a 400 and a close that fails a 404. The owner is passed along with the id,
// and the answer gives no reason for the failure.
http::Response McpServer::end_session(const http::Request& request) {
    const auto id = request.header("mcp-session-id");
    if (!id) return rpc_refusal(400, nullptr, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
    if (!sessions_.close(*id, owner_of(request)))
        return rpc_refusal(404, nullptr, kInvalidRequest, "Session not found");
    http::Response r;
    r.status = 200;
    return r;
}

// The order of the checks decides which refusal a client sees: size, JSON and message shape,
// session, protocol header, then the method. A tools/call is only prepared here; nothing of it
// runs before this returns.
std::variant<http::Response, McpServer::PendingToolCall> McpServer::post(http::Request& request) {
    // The room given at the head is the lookup import's alone: every other
    // message keeps the API's limit, as its route would.
    if (request.body.size() > kDefaultBodyLimit && called_tool_name(request.body) != "import_lookup_csv")
        return http::Response::text(413, "request body too large");
    auto read = read_rpc_message(request.body);
    if (auto* refused = std::get_if<RpcError>(&read)) return rpc_refusal(400, refused->id, refused->code, refused->message);
    RpcMessage& message = std::get<RpcMessage>(read);
    const McpOwner owner = owner_of(request);

    std::optional<McpSession> session;
    // The header is optional here because "initialize" comes without one. When it is given it must
    // name a session of this owner, even on a notification, which then gets 404 and not 202.
    if (const auto id = request.header("mcp-session-id")) {
        session = sessions_.use(*id, owner);
        if (!session) return rpc_refusal(404, message.id, kInvalidRequest, "Session not found");
    }
    if (const auto version = request.header("mcp-protocol-version"); version && !negotiate_protocol_version(*version))
        return rpc_refusal(400, message.id, kInvalidRequest,
                           "Bad Request: Unsupported protocol version: " + std::string(*version));
    // Notifications and responses expect no answer, so past the checks above they are only
    // acknowledged, for example "notifications/initialized".
    if (message.kind != RpcMessage::Kind::Request) return accepted();

    if (message.method == "initialize") {
        const nlohmann::json* asked = nullptr;
        if (message.params.is_object()) {
            if (auto it = message.params.find("protocolVersion"); it != message.params.end() && it->is_string())
                asked = &*it;
        }
        if (asked == nullptr)
            return rpc_response(200, rpc_error_text(message.id, kInvalidParams,
                                                    "Invalid params: \"protocolVersion\" must be a string"));
        const std::string version(initialize_version(asked->get_ref<const std::string&>()));
        // Opens a new session even when the request already named one. The id reaches the client
        // in the response header alone, and later messages have to send it back.
        McpSession opened = sessions_.open(owner, version);
        http::Response r = rpc_response(200, rpc_result_text(message.id, mcp_server_info(options_.read_only, version)));
        r.set_header("mcp-session-id", opened.id);
        return r;
    }

    auto version = request_version(message, session ? &*session : nullptr);
    // The answer text depends on the revision, so the session's version goes along, or an empty
    // one without a session.
    if (auto* refused = std::get_if<RpcAnswer>(&version))
        return rpc_response(200, rpc_answer_text(message.id, *refused, session ? session->protocol_version : ""));
    const auto& settled = std::get<std::optional<std::string>>(version);
    // Only "server/discover" may go on without a settled version; it is then answered under
    // kOwnProtocolVersion by the fallback below.
    if (!settled && message.method != "server/discover")
        return rpc_refusal(400, message.id, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
    const std::string run_as = settled.value_or(std::string(kOwnProtocolVersion));

    const auto* identity = request.extensions.get<iam::Identity>();
    // Without an identity the list is the one for the Viewer role.
    if (message.method == "tools/list")
        return rpc_response(
            200, tool_list_response_text(message.id, identity ? identity->role : iam::Role(iam::Role::Viewer),
                                         options_.read_only));
    if (message.method == "tools/call") {
        const nlohmann::json& params = message.params;
        const auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string())
            return invalid_params(message.id, "Invalid params: \"name\" must be a string");
        // An explicit null passes like missing arguments, and a list such as [1] is refused. An
        // object stands here emptied by the reader, so its members are taken from
        // message.arguments below and not from the params.
        if (auto it = params.find("arguments"); it != params.end() && !it->is_object() && !it->is_null())
            return invalid_params(message.id, "Invalid params: \"arguments\" must be an object");
        PendingToolCall pending;
        // Everything the call needs is copied or moved out, because the message ends with this
        // function and the call runs later.
        pending.id = message.id;
        pending.call.name = name->get<std::string>();
        pending.call.arguments = std::move(message.arguments);
        if (identity) pending.call.caller = *identity;
        pending.call.session_key = session_key_for(owner, session ? &*session : nullptr);
        if (const auto* id = request.extensions.get<RequestId>()) pending.call.request_id = id->value;
        if (const auto* security = request.extensions.get<ApiSecurityRef>(); security && *security)
            pending.call.ip = client_address(request, (*security)->trusted_proxies);
        return pending;
    }
    // An empty optional means the method is neither a resource nor a prompt one, and the protocol
    // answers take over.
    if (auto answer = answer_context_request(message, options_.state))
        return rpc_response(200, rpc_answer_text(message.id, *answer, run_as));
    return rpc_response(
        200, rpc_answer_text(message.id, answer_protocol_request(message, run_as, options_.read_only), run_as));
}

ToolCallEnv McpServer::tool_env(const http::Request& request) const {
    ToolCallEnv env;
    env.read_only = options_.read_only;
    env.shared = shared_;
    env.blocking = options_.blocking;
    env.dispatch = options_.dispatch;
    // Without attached security settings the audit store stays at its default.
    if (const auto* security = request.extensions.get<ApiSecurityRef>(); security && *security)
        env.audit = (*security)->iam->stores.audit;
    return env;
}

// Calls done when the tool call ends: before returning if there is no tool executor, otherwise
// later from the call's strand.
void McpServer::run_tool_call(http::Request& request, PendingToolCall pending, std::function<void(http::Reply)> done) {
    namespace asio = boost::asio;
    // A dropped call is looked at first, since it also arrives as an exception. The text of any
    // other exception is kept out of the answer, which says only "Internal error".
    auto answer = [id = pending.id, done = std::move(done)](std::exception_ptr thrown, nlohmann::json result,
                                                            bool dropped) {
        if (dropped) return done(client_gone());
        if (thrown) return done(rpc_response(200, rpc_error_text(id, kInternalError, "Internal error")));
        done(rpc_response(200, rpc_result_text(id, std::move(result))));
    };
    auto call = call_tool(std::move(pending.call), tool_env(request));
    if (!options_.tools) {
        // Without an executor the call runs to its end on this thread. The handler may capture by
        // reference because run() returns only when the call is finished; a client going away does
        // not cancel it here.
        asio::io_context here;
        asio::co_spawn(here, std::move(call), [&](std::exception_ptr thrown, nlohmann::json result) {
            answer(thrown, std::move(result), false);
        });
        here.run();
        return;
    }
    // The client going away cancels the call's wait; the signal is emitted
    // on the call's strand, where its handlers run.
    auto strand = asio::make_strand(*options_.tools);
    // Shared because the completion handler and the cancel callback both hold it, and either may
    // be the last to let go.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto cancellation = request.cancellation;
    asio::co_spawn(strand, std::move(call),
                   asio::bind_cancellation_slot(signal->slot(), [answer = std::move(answer), signal, cancellation](
                                                                    std::exception_ptr thrown, nlohmann::json result) {
                       // Dropped needs both: a call that finished although the client had left
                       // still delivers its result, and an exception without cancellation is
                       // reported as an internal error.
                       answer(thrown, std::move(result), thrown && cancellation->cancelled());
                   }));
    // The callback only posts to the strand, since emitting directly from the cancelling thread
    // could race with the call's own handlers.
    cancellation->on_cancel(
        [strand, signal] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); });
}

}  // namespace kelm::api::mcp
