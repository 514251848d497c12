/*
 * Turns away requests that a node should not answer while it is not active. The gate lets
 * everything through once the handle reports both leading and serving; otherwise it cuts the raw
 * target down to a path, has judge sort it, and builds a 503 for a refusal. A separate adapter
 * exposes the same handle to the health answers through an abstract view.
 */
#include "api/standby_gate.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "api/raw_target.hpp"
#include "core/json_writer.hpp"
#include "ha/ha_handle.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;

enum class Verdict { pass, refuse, refuse_hook };

bool is_read(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The first matching rule wins, and only the last one looks at the method: GET /mcp is refused
// although it is a read, while GET /api/flow passes.
Verdict judge(std::string_view method, std::string_view path) {
    if (path == "/mcp" || path.starts_with("/mcp/")) return Verdict::refuse;
    // This has to precede the general write rule, which would give a POST here the plain refusal
    // and so put the leader's name in the body.
    if (path.starts_with("/api/hooks/")) return Verdict::refuse_hook;
    if (path.starts_with("/api/ingest/")) return Verdict::refuse;
    // An upgrade is a GET, but this socket edits the shared draft; the
    // read-only feeds stay open.
    if (path == "/api/ws/collab") return Verdict::refuse;
    if (path.starts_with("/api/") && !is_read(method) && !standby_allows(path)) return Verdict::refuse;
    return Verdict::pass;
}

class HandleView final : public HaView {
public:
    explicit HandleView(std::shared_ptr<const ha::HaHandle> handle) : handle_(std::move(handle)) {}
    bool leader() const override { return handle_->is_leader(); }
    bool serving() const override { return handle_->serving(); }
    HaStatus status() const override {
        HaStatus s;
        s.leader_flag = handle_->is_leader();
        s.serving = handle_->serving();
        s.node_id = handle_->node_id();
        s.backend = handle_->backend();
        s.lease_ttl_secs = handle_->lease_ttl_secs();
        s.renew_secs = handle_->renew_secs();
        s.takeovers = handle_->takeovers();
        s.demotions = handle_->demotions();
        // This is a local copy, so the moves below leave the handle's own values alone.
        auto fields = handle_->fields();
        s.leader = std::move(fields.leader);
        s.since_ms = fields.since_ms;
        s.last_renew_ms = fields.last_renew_ms;
        s.last_error = std::move(fields.last_error);
        return s;
    }

private:
    std::shared_ptr<const ha::HaHandle> handle_;
};

}  // namespace

// The oidc and script entries match as prefixes, the other four exactly, so /api/auth/logout
// passes but /api/auth/logout/all does not.
bool standby_allows(std::string_view path) {
    return path == "/api/auth/logout" || path.starts_with("/api/auth/oidc/") || path.starts_with("/api/script/") ||
           path == "/api/obs/test" || path == "/api/flow/validate" || path == "/api/schedules/preview";
}

std::optional<http::Response> standby_gate(const ha::HaHandle& handle, const http::Request& request) {
    if (handle.is_leader() && handle.serving()) return std::nullopt;
    std::string_view path;
    if (auto target = read_raw_target(request.target)) path = target->path;
    if (path.empty()) path = "/";
    const auto verdict = judge(request.method, path);
    if (verdict == Verdict::pass) return std::nullopt;

    json body{{"error", "standby"}, {"role", handle.state_word()}};
    // A hook's sender is outside: it learns to retry, not where the leader is.
    if (verdict != Verdict::refuse_hook) {
        const auto leader = handle.fields().leader;
        body["leader"] = leader ? json(*leader) : json(nullptr);
    }
    auto response = http::Response::json(503, core::to_json_text(body));
    // The floor keeps a renew interval of 0 from telling clients to retry at once; 5 is sent as
    // "5".
    response.set_header("Retry-After", std::to_string(std::max<std::uint64_t>(handle.renew_secs(), 1)));
    return response;
}

std::shared_ptr<const HaView> ha_view(std::shared_ptr<const ha::HaHandle> handle) {
    return std::make_shared<HandleView>(std::move(handle));
}

}  // namespace kelm::api
