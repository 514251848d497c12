/*
 * Builds the JSON view of what a flow's posting nodes post now and which go-live request stands
 * behind it. posting_status_view expires due requests, reads one list of them, takes the nodes
 * from posting_nodes, renders their modes and matches the requests to the variables those modes
 * read. The briefs on the nodes and the shown request list come from that same list, so they agree
 * with each other. Nothing is kept between calls.
 */
#include "finance/golive/posting_view.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "flow/vars/vars_store.hpp"
#include "iam/role.hpp"

namespace kelm::finance {
namespace {

// Sign-offs are looked for among this many requests. An approval beyond them is not found, so a
// gated live node that rests on it shows as unapproved.
constexpr std::int64_t kReadRequests = 500;
constexpr std::size_t kShownRequests = 50;

nlohmann::json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Trims and lowers first, so " Read_Only " gives "read_only". A blank rendering gives "unset", and
// a word outside kShownModes, such as a path from ${HOME}, gives "other".
std::string shown_effective(std::string_view rendered) {
    std::string effective = core::ascii_lower(core::trim_unicode(rendered));
    if (effective.empty()) effective = "unset";
    if (std::ranges::find(kShownModes, effective) == std::end(kShownModes)) return "other";
    return effective;
}

// A role that does not parse and Viewer are both shown as admin. The returned view outlives the
// local role, so this relies on as_str() pointing at text the role object does not own.
std::string_view approver_word(const GoLiveConfig& settings) {
    const auto role = iam::Role::parse(settings.approver_role);
    if (!role || *role == iam::Role::Viewer) return iam::Role(iam::Role::Admin).as_str();
    return role->as_str();
}

}  // namespace

// Absent decision fields become null instead of missing keys, so a pending request has the same 11
// keys as a decided one.
nlohmann::json golive_request_brief(const GoLiveRequest& r) {
    return nlohmann::json{{"comment", or_null(r.decision_comment)},
                          {"decided_at", or_null(r.decided_at)},
                          {"decided_by", or_null(r.decided_by)},
                          {"decided_role", or_null(r.decided_role)},
                          {"id", r.id},
                          {"reason", r.reason},
                          {"requested_at", r.requested_at},
                          {"requested_by", r.requested_by},
                          {"status", r.status},
                          {"value", r.value},
                          {"var", r.var}};
}

nlohmann::json posting_status_view(const GoLiveContext& context, const nlohmann::json& environment,
                                   const pipeline::model::FlowDoc& flow, GoLiveStore& store) {
    // Must run before the list is read, so that the statuses below already reflect the expiry.
    store.expire_due();
    const bool is_protected = context.environment_protected;
    auto listed = store.list({}, std::nullopt, kReadRequests);
    // A failed read becomes an empty list: the nodes are still shown, but without sign-offs, so a
    // gated live node then reports unapproved_live.
    const std::vector<GoLiveRequest> requests = listed ? std::move(*listed) : std::vector<GoLiveRequest>{};
    auto* vars = context.vars;
    const VarLookup lookup = [vars](std::string_view name) -> std::optional<std::string> {
        return vars ? vars->get(name) : std::nullopt;
    };

    nlohmann::json nodes = nlohmann::json::array();
    for (const PostingNode& node : posting_nodes(flow)) {
        std::string rendered;
        std::string_view source;
        if (!node.mode) {
            rendered = "live";
            source = "default";
        } else if (!node.vars.empty()) {
            // A valid variable name outranks environment references: "${var:A}${HOME}" has source
            // "var" and can be gated.
            rendered = expand_mode_refs(*node.mode, lookup);
            source = "var";
        } else if (node.mode->find("${") != std::string::npos) {
            // A "${var:...}" with an invalid name also lands here, because posting_nodes leaves
            // such names out of vars.
            rendered = expand_mode_refs(*node.mode, lookup);
            source = "env";
        } else {
            rendered = *node.mode;
            source = "fixed";
        }
        // The decision uses the rendering itself; only the shown word is masked.
        const bool live = renders_live(rendered);
        const bool gated = is_protected && source == "var";
        // These point into `requests`, which is const and outlives the loop, so they stay valid
        // until the briefs are built.
        const GoLiveRequest* signed_off = nullptr;
        const GoLiveRequest* last_decision = nullptr;
        const GoLiveRequest* pending = nullptr;
        if (!node.vars.empty()) {
            // The list comes newest first and the first match is kept, so each pointer ends on the
            // newest fitting request.
            for (const auto& r : requests) {
                if (std::ranges::find(node.vars, r.var) == node.vars.end()) continue;
                if (!signed_off && r.status == "approved" && renders_live(r.value)) {
                    // The approval must equal the variable's current value byte for byte. With
                    // "live" approved and "LIVE" set, the node is live but not signed off.
                    const auto current = lookup(r.var);
                    if (current && *current == r.value) signed_off = &r;
                }
                if (!last_decision && (r.status == "approved" || r.status == "rejected")) last_decision = &r;
                if (!pending && r.status == "pending") pending = &r;
            }
        }
        auto brief = [](const GoLiveRequest* r) { return r ? golive_request_brief(*r) : nlohmann::json(nullptr); };
        nodes.push_back(nlohmann::json{{"effective", shown_effective(rendered)},
                                       {"flow", or_null(node.flow)},
                                       {"gated", gated},
                                       {"kind", node.kind},
                                       {"label", or_null(node.label)},
                                       {"last_decision", brief(last_decision)},
                                       {"live", live},
                                       {"mode", or_null(node.mode)},
                                       {"node", node.id},
                                       {"pending", brief(pending)},
                                       {"signed_off", brief(signed_off)},
                                       {"source", std::string(source)},
                                       {"unapproved_live", gated && live && signed_off == nullptr},
                                       {"vars", node.vars}});
    }
    // Shows the first 50 only, while the nodes were matched against the whole list, so a node's
    // signed_off may name a request that is not shown here.
    nlohmann::json shown = nlohmann::json::array();
    for (std::size_t i = 0; i < requests.size() && i < kShownRequests; ++i)
        shown.push_back(golive_request_to_json(requests[i]));
    return nlohmann::json{{"approver",
                           {{"role", std::string(approver_word(context.settings))},
                            {"ttl_hours", context.settings.ttl_hours},
                            {"users", context.settings.approver_users}}},
                          {"environment", environment},
                          {"nodes", std::move(nodes)},
                          {"protected", is_protected},
                          {"requests", std::move(shown)}};
}

}  // namespace kelm::finance
