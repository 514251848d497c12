/*
 * Connects the promotion endpoints to PromotionsApi and builds the settings view that GET
 * /api/promotion answers with. A handler first reads the path, query and body it needs, answers a
 * refusal at once if one does not fit, and only then calls the API method. Settings, receive, list
 * and detail reply from the handler itself; send is moved to a pool and replies through `done`;
 * approve and reject are started on the engine as coroutines. A process-wide timeout override,
 * guarded by a mutex, is shared with the sending code, which reads it for each request.
 */
#include "api/routes/promotions.hpp"

#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/engine_call.hpp"
#include "api/routes/route_mount.hpp"
#include "core/base64.hpp"
#include "privacy/url_redaction.hpp"
#include "release/environment_info.hpp"
#include "release/promotion/approver_role.hpp"
#include "release/promotion/signing_key.hpp"

namespace kelm::core {
// These definitions match the extern template declarations in the header, which keep other files
// from instantiating the readers themselves; a body type added there needs its line here or the
// link fails.
template Result<api::routes::SendBody> read_value<api::routes::SendBody>(ValueSource&, NullPolicy);
template Result<api::routes::ApproveBody> read_value<api::routes::ApproveBody>(ValueSource&, NullPolicy);
template Result<api::routes::RejectBody> read_value<api::routes::RejectBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

// Guards send_timeout, which is read by sends on pool threads and may be set from another thread
// meanwhile.
std::mutex send_timeout_lock;
std::optional<std::chrono::milliseconds> send_timeout;

// No Content-Type: a body without members.
template <class T>
std::expected<T, Refusal> optional_body(const http::Request& request) {
    // Only the header decides: without it the body bytes are not looked at and T{} leaves each
    // optional member empty.
    if (!find_header(request.headers, "content-type")) return T{};
    return read_json_body<T>(request);
}

// The content check comes first, then the raw text goes to the promotion reader instead of
// read_json_body; a misfit from either becomes a Refusal.
std::expected<release::promotion::SignedBundle, Refusal> signed_body(const http::Request& request) {
    if (auto refused = detail::check_json_body(request)) return std::unexpected(std::move(*refused));
    auto body = release::promotion::read_signed_bundle(request.body);
    if (!body) return std::unexpected(detail::unfit_body(body.error()));
    return std::move(*body);
}

}  // namespace

void promotion_seams::set_promotion_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(send_timeout_lock);
    send_timeout = timeout;
}

std::optional<std::chrono::milliseconds> promotion_seams::promotion_send_timeout() {
    std::lock_guard lock(send_timeout_lock);
    return send_timeout;
}

nlohmann::json PromotionsApi::settings(const pipeline::ReleaseSettings& settings) {
    const auto& promotion = settings.promotion;
    nlohmann::json public_key = nullptr;
    // A missing or broken key is no fault here; sending reports why.
    if (auto key = release::promotion::instance_signing_key(settings.data_dir, promotion.key_file))
        public_key = core::base64_encode(std::span<const std::uint8_t>(key->public_key));
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& target : promotion.targets) {
        targets.push_back({{"environment", target.environment ? nlohmann::json(*target.environment) : nullptr},
                           {"name", target.name},
                           // Viewers read this: credentials written into the
                           // address are masked as the configuration view masks them.
                           {"url", privacy::redact_url(target.url, false)}});
    }
    nlohmann::json trusted = nlohmann::json::array();
    for (const auto& source : promotion.trusted_sources) trusted.push_back(source.name);
    // Must be taken before public_key is moved into the result, as a moved-from nlohmann value is
    // null and would read as not ready.
    const bool ready = public_key.is_string();
    return nlohmann::json{
        {"approver_role", release::promotion::parse_approver_role(promotion.approver_role).as_str()},
        {"environment", release::environment_info(settings.environment)},
        {"public_key", std::move(public_key)},
        {"signing_ready", ready},
        {"targets", std::move(targets)},
        {"trusted_sources", std::move(trusted)},
    };
}

ApiReply PromotionsApi::get_promotion_settings(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    return ApiReply{200, settings((*release)->settings())};
}

void mount_promotions_routes(RouteMount& mount) {
    // Blocking: the key file is read on each call.
    mount.on("GET", "/api/promotion",
             [](RouteCall& call) { return to_response(PromotionsApi::get_promotion_settings(call.state)); });
    // Waits for the target's answer (up to 20 s) on the pool for calls to
    // peers, never on the shared blocking pool.
    mount.on("POST", "/api/promotions/send", [](RouteCall& call, ReplyFn done) {
        // Parsed before the pool is involved, so an unfit body takes up no pool thread. The job
        // below owns its state and body and does not capture `call`.
        auto body = read_json_body<SendBody>(call.request);
        if (!body) return done(std::move(body.error()));
        answer_on_pool(
            call.state,
            [state = call.state, audit = audit_of(call), body = std::move(*body)]() mutable {
                return to_response(PromotionsApi::send(state, audit, std::move(body)));
            },
            std::move(done));
    });
    mount.on("POST", "/api/promotions", [](RouteCall& call) {
        auto body = signed_body(call.request);
        if (!body) return std::move(body.error());
        return to_response(PromotionsApi::receive(call.state, caller_identity(call), audit_of(call), *body));
    });
    mount.on("GET", "/api/promotions", [](RouteCall& call) {
        auto query = read_query(call.query, {"status", "limit"});
        if (!query) return std::move(query.error());
        auto limit = query_u64(*query, "limit");
        if (!limit) return std::move(limit.error());
        // Without `status` in the query the list gets nullopt, not an empty text; a given value is
        // passed on as it stands.
        std::optional<std::string> status;
        if (const auto found = query->find("status"); found != query->end()) status = found->second;
        return to_response(PromotionsApi::list(call.state, status, *limit));
    });
    mount.on("GET", "/api/promotions/{id}", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return to_response(PromotionsApi::detail(call.state, caller_identity(call), *id));
    });
    mount.on("POST", "/api/promotions/{id}/approve", [](RouteCall& call, ReplyFn done) {
        auto id = path_i64(call);
        if (!id) return done(std::move(id.error()));
        auto body = optional_body<ApproveBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // The lambda reads `call` when it is invoked, so `call` must still exist then. approve
        // takes state, caller and body by value, so its coroutine keeps its own copies across
        // suspensions; the audit context is only a pointer and has to outlive the coroutine.
        run_on_engine(call, std::move(done), [&call, id = *id, body = std::move(*body)]() mutable {
            return PromotionsApi::approve(call.state, caller_identity(call), audit_of(call), id, std::move(body));
        });
    });
    mount.on("POST", "/api/promotions/{id}/reject", [](RouteCall& call, ReplyFn done) {
        auto id = path_i64(call);
        if (!id) return done(std::move(id.error()));
        auto body = optional_body<RejectBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // reject has the same by-value parameters as approve, so the same lifetimes hold.
        run_on_engine(call, std::move(done), [&call, id = *id, body = std::move(*body)]() mutable {
            return PromotionsApi::reject(call.state, caller_identity(call), audit_of(call), id, std::move(body));
        });
    });
}

}  // namespace kelm::api::routes
