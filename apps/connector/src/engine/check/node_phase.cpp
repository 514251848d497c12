// Phase 4: every active node in document order. Sources have their `match`
// judged and become routes; every other node has its settings read as the
// typed settings of its kind and checked by that kind's rules.
#include <fmt/format.h>

#include "core/text.hpp"
#include "engine/check/validator.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::check {

namespace {

constexpr std::string_view kMatchForms = "`match` must be `*`, `{source}:*` or `{source}:{machine id}`";

// These kinds share one typed form, the pass node, so settings_object rewrites their type before
// reading. They differ in how nodes are linked, not in settings read here.
bool is_control_kind(std::string_view kind) {
    return kind == "link_in" || kind == "link_out" || kind == "subflow" || kind == "subflow_in" ||
           kind == "subflow_out";
}

// Compares plain ASCII ranges, so the answer does not depend on the locale, and capitals or bytes
// of accented letters are refused.
bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1 to 48 of lower-case letters, digits, '-' (and '_' when allowed), the
// first a letter or digit.
bool is_app_word(std::string_view text, bool underscore) {
    // The empty test must stay first, because front() on an empty view is undefined.
    if (text.empty() || text.size() > 48 || !is_lower_alnum(text.front())) return false;
    for (char c : text)
        if (!is_lower_alnum(c) && c != '-' && !(underscore && c == '_')) return false;
    return true;
}

// Splits at the first slash. A second slash stays in the flow part and is refused there as a
// character, so `erp/orders/x` fails. An underscore is allowed after the slash but not before it:
// `erp/orders_in` passes, `erp_x/orders` does not.
bool is_app_match(std::string_view rest) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    return is_app_word(rest.substr(0, slash), false) && is_app_word(rest.substr(slash + 1), true);
}

// The reason a `match` is refused before any source kind looks at it.
std::optional<std::string> match_form_error(std::string_view match) {
    // A shorter trimmed text means white space at either end: " *" has size 2 and trims to 1. The
    // match is refused rather than trimmed, since it serves as the route key exactly as written.
    if (core::trim_unicode(match).size() != match.size()) return std::string(kMatchForms);
    if (match.size() == 1) return match == "*" ? std::nullopt : std::optional<std::string>(kMatchForms);
    auto colon = match.find(':');
    // Both sides of the first colon must hold something, so ":m1" and "plc:" fail. Later colons
    // are not looked at, which is why "plc:m1:extra" passes.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == match.size()) return std::string(kMatchForms);
    if (match.starts_with("app:") && !is_app_match(match.substr(4)))
        return "an app source must be `app:{app id}/{flow}` (lower-case letters, digits, '-' and '_'; no wildcard)";
    return std::nullopt;
}

// The steps run from general to specific, and the match is claimed in match_owners after the form
// and kind checks have passed. A source refused earlier therefore leaves its key free for a later
// one.
void check_source(ValidatorState& s, const model::FlowNode& node) {
    const auto* match_value = node_setting(node, "match");
    // The is_string test has to come before get_ref, which must not be asked for a string when the
    // value holds another type.
    if (match_value == nullptr || !match_value->is_string() || match_value->get_ref<const std::string&>().empty()) {
        s.node_issue(node.id, "source has no `match` key");
        return;
    }
    const std::string& match = match_value->get_ref<const std::string&>();
    if (auto err = match_form_error(match)) {
        s.node_issue(node.id, std::move(*err));
        return;
    }
    if (auto err = source_kind_error(node, match)) {
        s.node_issue(node.id, std::move(*err));
        return;
    }
    // try_emplace leaves an existing entry alone, so on a clash `owner->second` is the id of the
    // first source with this match, and that source keeps its route.
    auto [owner, fresh] = s.match_owners.try_emplace(match, node.id);
    if (!fresh) {
        s.node_issue(node.id,
                     fmt::format("`match` '{}' is already used by source '{}' (flow '{}'); this source is in "
                                 "flow '{}'",
                                 match, owner->second, s.flow_name_of(owner->second), s.flow_name_of(node.id)));
        return;
    }
    // A JSON null counts as no webhook settings. A failed webhook check raises an issue but does
    // not return, so the route below is still added and the nodes behind the source are still
    // checked as reachable.
    if (const auto* hook = node_setting(node, "webhook"); hook != nullptr && !hook->is_null()) {
        auto route = sources::webhook::check_webhook_source(node, match, s.env.resolve_ref);
        if (route)
            s.out.webhook_sources.insert_or_assign(node.id, std::move(*route));
        else
            s.node_issue(node.id, std::move(route.error().message));
    }
    // The route keeps a pointer into `s.doc.nodes`, so the document must stay in place while the
    // state is used. The position in source_routes matters too: build_route_inputs pairs entry r
    // with `reaches[r]`.
    s.source_routes.push_back({&node, match});
}

// The settings object a node's typed settings are read from, prepared for
// its kind; none (after raising the node's issue) when preparing fails.
std::optional<nlohmann::json> settings_object(ValidatorState& s, const model::FlowNode& node) {
    nlohmann::json object(nlohmann::json::value_t::object);
    for (const auto& [key, value] : node.extra) object[key] = value;
    // Set after the copy loop so that an extra setting called `type` or `id` cannot replace the
    // node's own.
    object["type"] = node.type;
    object["id"] = node.id;
    if (node.type == "sink") {
        const auto* target = node_setting(node, "sink");
        if (target == nullptr || !target->is_string() || target->get_ref<const std::string&>().empty()) {
            s.node_issue(node.id, "sink node needs a target (`sink`)");
            return std::nullopt;
        }
        const auto& text = target->get_ref<const std::string&>();
        if (!sinks::sink_kind_of(text)) {
            s.node_issue(
                node.id,
                fmt::format("unknown sink '{}' (expected push/storage/hub/nats/mqtt/clickhouse/postgres)", text));
            return std::nullopt;
        }
        // The typed settings take a list, so the single target is wrapped, with its text as
        // written: " MQTT " is accepted and goes on with its blanks and capitals.
        object["sinks"] = nlohmann::json::array({text});
    } else if (is_control_kind(node.type)) {
        // Changed in the copy only. `node.type` keeps the document's word, which is what the
        // messages in check_settings quote.
        object["type"] = "pass";
    } else if (node.type == "transform") {
        // Takes a copy before the erase below removes the original. A missing script becomes JSON
        // null, which then fails the is_string test.
        nlohmann::json script = object.contains("script") ? object["script"] : nlohmann::json();
        object.erase("script");
        // Dropped so that inline text written in the document cannot stand in for `script`: a node
        // with only `script_inline` is told it has no script.
        object.erase("script_inline");
        if (!script.is_string() || core::is_blank(script.get_ref<const std::string&>())) {
            s.node_issue(node.id, "transform has no script");
            return std::nullopt;
        }
        object["script_inline"] = std::move(script);
    }
    return object;
}

void check_settings(ValidatorState& s, const model::FlowNode& node) {
    auto object = settings_object(s, node);
    if (!object) return;
    auto spec = core::read_json_value<nodes::NodeSpec>(*object);
    if (!spec) {
        s.node_issue(node.id, fmt::format("invalid {} node: {}", node.type, spec.error().with_path()));
        return;
    }
    if (auto err = kind_check_error(*spec)) {
        s.node_issue(node.id, fmt::format("invalid {} node: {}", node.type, *err));
        return;
    }
    // Reached when both the reader and the kind's rules pass. build_route_inputs looks nodes up
    // here and leaves one without an entry out of the pipeline, so storing settings earlier would
    // compile a refused node.
    s.node_settings.insert_or_assign(node.id, std::move(*spec));
}

}  // namespace

void check_node_settings(ValidatorState& s) {
    for (const auto& node : s.doc.nodes) {
        // A repeated id names the first node of that id only.
        const auto* active = s.active(node.id);
        // The addresses are compared, so the loop variable must remain a reference. An inactive
        // node (disabled, a comment, of unknown kind or flow) yields null, which differs from
        // `&node` as well and is skipped.
        if (active != &node) continue;
        if (node.type == "source")
            check_source(s, node);
        else
            check_settings(s, node);
    }
}

}  // namespace kelm::pipeline::check
