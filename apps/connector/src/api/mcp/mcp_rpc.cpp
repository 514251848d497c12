/*
 * Reads a request body into one JSON-RPC message or an error, and writes the answer texts. Reading
 * has two stages: walk goes through the whole text once and gathers the members, then
 * read_rpc_message judges their shape, so broken JSON is reported as a parse error whatever else
 * is wrong with it. called_tool_name is a separate, shallower pass that steps over all values
 * except the two it needs. The two writers build a response object around an id and dump it as one
 * line.
 */
#include "api/mcp/mcp_rpc.hpp"

#include "core/json_text_reader.hpp"

namespace kelm::api::mcp {
namespace {

// What the walk found, judged only once the whole text proved to be JSON.
struct RawMessage {
    bool is_object = false;
    nlohmann::json members = nlohmann::json::object();  // all but params
    // Tells a missing "params" from an explicit null: both leave the value null, but only the
    // missing one is accepted.
    bool has_params = false;
    nlohmann::json params;
    std::optional<ArgEntries> arguments;
};

// Expects the source to stand at an object. Entries go into a sequence and not a JSON object so
// that order and repeats survive: {"to":"b","to":"c"} gives two entries. An empty key marks the
// object's end.
Result<ArgEntries> read_entries(core::JsonTextSource& src) {
    ArgEntries entries;
    if (auto r = src.begin_map("object"); !r) return fail(r.error());
    for (;;) {
        auto key = src.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        auto value = src.read_json();
        if (!value) return fail(value.error());
        entries.emplace_back(std::move(**key), std::move(*value));
    }
    return entries;
}

// A repeated "params" replaces the earlier one entirely, which is why both paths below reset the
// kept arguments as well as the value.
Result<void> read_params(core::JsonTextSource& src, RawMessage& raw) {
    raw.has_params = true;
    auto kind = src.peek();
    if (!kind) return fail(kind.error());
    // A value of the wrong kind is kept, not refused here, because a syntax error further on must
    // still win over it.
    if (*kind != core::ValueKind::map) {
        auto value = src.read_json();
        if (!value) return fail(value.error());
        raw.params = std::move(*value);
        raw.arguments.reset();
        return {};
    }
    raw.params = nlohmann::json::object();
    raw.arguments.reset();
    if (auto r = src.begin_map("object"); !r) return fail(r.error());
    for (;;) {
        auto key = src.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        if (**key == "arguments") {
            auto inner = src.peek();
            if (!inner) return fail(inner.error());
            if (*inner == core::ValueKind::map) {
                auto entries = read_entries(src);
                if (!entries) return fail(entries.error());
                // The members live in `arguments` alone: a second copy of a
                // large object would double what the message holds.
                raw.params["arguments"] = nlohmann::json::object();
                raw.arguments = std::move(*entries);
                continue;
            }
            // A later "arguments" of another kind drops the entries of an earlier one:
            // {"arguments":{"a":1},"arguments":[1]} ends with [1] in the params and no entries.
            raw.arguments.reset();
        }
        auto value = src.read_json();
        if (!value) return fail(value.error());
        raw.params[**key] = std::move(*value);
    }
    return {};
}

// Fails only where the text is not JSON; a wrong shape is recorded in the result for the caller to
// judge.
Result<RawMessage> walk(std::string_view body) {
    core::JsonTextSource src(body);
    RawMessage raw;
    auto kind = src.peek();
    if (!kind) return fail(kind.error());
    if (*kind != core::ValueKind::map) {
        // Stepping over the value still checks its syntax, so "[1, " is a parse error while "[]"
        // is JSON that is no message.
        if (auto r = src.skip(); !r) return fail(r.error());
    } else {
        raw.is_object = true;
        if (auto r = src.begin_map("object"); !r) return fail(r.error());
        for (;;) {
            auto key = src.next_key();
            if (!key) return fail(key.error());
            if (!*key) break;
            if (**key == "params") {
                if (auto r = read_params(src, raw); !r) return fail(r.error());
                continue;
            }
            auto value = src.read_json();
            if (!value) return fail(value.error());
            raw.members[**key] = std::move(*value);
        }
    }
    // Catches text after the value: an object followed by " x" is a parse error even though the
    // object itself was read.
    if (auto r = src.finish(); !r) return fail(r.error());
    return raw;
}

// Refuses fractions, booleans and null, so {"id":null} is an invalid request and does not pass as
// a notification.
bool valid_id(const nlohmann::json& id) {
    return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

RpcError invalid(const nlohmann::json& id, std::string message) {
    return RpcError{kInvalidRequest, std::move(message), id};
}

}  // namespace

std::variant<RpcMessage, RpcError> read_rpc_message(std::string_view body) {
    auto raw = walk(body);
    if (!raw) return RpcError{kParseError, "Parse error", nullptr};
    if (!raw->is_object) return invalid(nullptr, "Invalid Request: expected one JSON-RPC message object");
    const auto& m = raw->members;
    nlohmann::json id = nullptr;
    // Settled before the first refusal so that the errors below can carry the caller's id; an
    // unusable id leaves it null.
    if (auto it = m.find("id"); it != m.end() && valid_id(*it)) id = *it;
    if (auto it = m.find("jsonrpc"); it == m.end() || *it != "2.0")
        return invalid(id, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    if (auto it = m.find("id"); it != m.end() && !valid_id(*it))
        return invalid(nullptr, "Invalid Request: \"id\" must be a string or an integer");

    RpcMessage msg;
    msg.id = id;
    const auto method = m.find("method");
    if (method == m.end()) {
        // A response to a request of ours; the service sends none, but a
        // client may still answer.
        const bool result = m.contains("result");
        const bool error = m.contains("error");
        // A response needs an id and exactly one of the two members: {"id":1,"result":{}} passes,
        // while both together, neither, or a "params" beside them fall through to the missing
        // method.
        if (m.contains("id") && result != error && !raw->has_params) {
            msg.kind = RpcMessage::Kind::Response;
            return msg;
        }
        return invalid(id, "Invalid Request: \"method\" is missing");
    }
    if (!method->is_string()) return invalid(id, "Invalid Request: \"method\" must be a string");
    if (m.contains("result") || m.contains("error"))
        return invalid(id, "Invalid Request: a request carries no \"result\" or \"error\"");
    if (raw->has_params && !raw->params.is_object())
        return invalid(id, "Invalid Request: \"params\" must be an object");
    // The presence of the id decides the kind; one that is present has already passed valid_id.
    msg.kind = m.contains("id") ? RpcMessage::Kind::Request : RpcMessage::Kind::Notification;
    msg.method = method->get<std::string>();
    msg.params = raw->has_params ? std::move(raw->params) : nlohmann::json(nullptr);
    msg.arguments = std::move(raw->arguments);
    return msg;
}

std::optional<std::string> called_tool_name(std::string_view body) {
    core::JsonTextSource src(body);
    std::optional<std::string> method;
    std::optional<std::string> name;
    // A string member read as such, anything else stepped over; false when
    // the text is not JSON there.
    const auto read_or_skip = [&src](std::optional<std::string>& into) {
        auto kind = src.peek();
        if (!kind) return false;
        if (*kind != core::ValueKind::string) return src.skip().has_value();
        auto text = src.read_string("string");
        if (!text) return false;
        into = std::move(*text);
        return true;
    };
    // Expects the source to stand at a value and gives false unless that is an object. The
    // callback must consume the value of each key it is given, or the next key would be looked for
    // in the wrong place.
    const auto each_member = [&src](auto&& on_member) {
        auto kind = src.peek();
        if (!kind || *kind != core::ValueKind::map || !src.begin_map("object")) return false;
        for (;;) {
            auto key = src.next_key();
            if (!key) return false;
            if (!*key) return true;
            if (!on_member(**key)) return false;
        }
    };
    const bool read = each_member([&](const std::string& key) {
        if (key == "method") return read_or_skip(method);
        if (key != "params") return src.skip().has_value();
        auto kind = src.peek();
        if (!kind) return false;
        if (*kind != core::ValueKind::map) return src.skip().has_value();
        // Looks only at the direct members of "params"; a "name" inside "arguments" is stepped
        // over with the rest of that object.
        return each_member([&](const std::string& inner) {
            if (inner == "name") return read_or_skip(name);
            return src.skip().has_value();
        });
    });
    // Compared after the pass because "params" may come before "method". A method that was absent
    // or no string is an empty optional and compares unequal too.
    if (!read || method != "tools/call") return std::nullopt;
    return name;
}

std::string rpc_result_text(const nlohmann::json& id, nlohmann::json result) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = id;
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw and leave the request without an answer. The indent of -1 keeps the text on one
    // line.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rpc_error_text(const nlohmann::json& id, int code, std::string_view message, const nlohmann::json* data) {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    // A null pointer leaves the member out altogether, which differs from a "data" holding JSON
    // null.
    if (data != nullptr) error["data"] = *data;
    nlohmann::json out = nlohmann::json::object();
    out["error"] = std::move(error);
    out["id"] = id;
    out["jsonrpc"] = "2.0";
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelm::api::mcp
