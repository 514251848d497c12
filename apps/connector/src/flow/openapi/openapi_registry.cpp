/*
 * Turns OpenAPI documents into ready-to-use schemas at registration, so that a request check needs
 * no reference lookup. Registration walks the paths, expands the JSON schemas of each operation
 * into self-contained copies, and only then takes the exclusive lock to swap the result in.
 * Expansion recurses under a depth limit, a step budget per schema and one shared by the document;
 * whatever goes past them becomes {}. Lookups take the lock shared and hand out copies, so
 * validation runs without it.
 */
#include "flow/openapi/openapi_registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "flow/openapi/schema_validate.hpp"

namespace kelm::pipeline::openapi {
namespace {

using nlohmann::json;

// Compared exactly as written: a key `GET` or `trace` is skipped, and so are other path item keys
// such as `parameters`.
constexpr std::array<std::string_view, 7> kMethods = {"get", "put", "post", "head", "patch", "delete", "options"};

spdlog::logger& openapi_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::openapi");
    return *logger;
}

// The "application/json" schema under `content`, when every step is there.
const json* json_body_schema(const json& holder) {
    // The media type must match exactly; a key with parameters after it, such as
    // `application/json; charset=utf-8`, is not found. The pointer returned leads into `holder`
    // and lives no longer than it does.
    const auto content = holder.find("content");
    if (content == holder.end() || !content->is_object()) return nullptr;
    const auto media = content->find("application/json");
    if (media == content->end() || !media->is_object()) return nullptr;
    const auto schema = media->find("schema");
    return schema == media->end() ? nullptr : &*schema;
}

// The target of a local JSON pointer; array positions are not followed.
const json* pointer_target(const json& root, std::string_view ref) {
    while (ref.starts_with('#')) ref.remove_prefix(1);
    while (ref.starts_with('/')) ref.remove_prefix(1);
    const json* at = &root;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = ref.find('/', start);
        std::string segment(
            ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        // `~1` has to be decoded before `~0`: `~01` stands for `~1`, and the other order would
        // turn it into `/`. Stepping past each replacement keeps a decoded character from being
        // read as the start of another escape.
        for (std::size_t p = 0; (p = segment.find("~1", p)) != std::string::npos; ++p) segment.replace(p, 2, "/");
        for (std::size_t p = 0; (p = segment.find("~0", p)) != std::string::npos; ++p) segment.replace(p, 2, "~");
        if (!at->is_object()) return nullptr;
        const auto member = at->find(segment);
        if (member == at->end()) return nullptr;
        at = &*member;
        if (slash == std::string_view::npos) return at;
        start = slash + 1;
    }
}

OpenApiOperation read_operation(const json& op, const json& root, std::uint64_t& document_budget) {
    OpenApiOperation out;
    if (const auto body = op.find("requestBody"); body != op.end() && body->is_object()) {
        // A body without a JSON schema leaves `request_schema` unset, which the request check
        // takes as nothing to validate. The request is resolved before the responses, so it draws
        // on the document's budget first.
        if (const json* schema = json_body_schema(*body))
            out.request_schema = resolve_schema(*schema, root, &document_budget);
    }
    if (const auto responses = op.find("responses"); responses != op.end() && responses->is_object()) {
        for (const auto& [key, response] : responses->items()) {
            if (!response.is_object()) continue;
            if (const json* schema = json_body_schema(response))
                out.responses.emplace(key, resolve_schema(*schema, root, &document_budget));
        }
    }
    return out;
}

// Rounds up: 1 to 64 bytes are one step, 65 bytes are two.
std::uint64_t text_steps(std::string_view text) {
    return (text.size() + kSchemaTextStepBytes - 1) / kSchemaTextStepBytes;
}

// What a plain copy of `value` puts below it, counted only until the count passes `cap`.
std::uint64_t copy_steps(const json& value, std::uint64_t cap) {
    // An explicit stack replaces recursion, so deep nesting does not use up the call stack. The
    // value's own place is not counted: `{"a": "xy"}` gives 3, one for the member, one for its
    // name and one for its text. Stopping past `cap` is enough, as the caller can no longer pay by
    // then.
    std::uint64_t steps = 0;
    std::vector<const json*> pending{&value};
    while (!pending.empty() && steps <= cap) {
        const json& at = *pending.back();
        pending.pop_back();
        if (at.is_string()) {
            steps += text_steps(at.get_ref<const std::string&>());
        } else if (at.is_array()) {
            steps += at.size();
            for (const auto& element : at) pending.push_back(&element);
        } else if (at.is_object()) {
            for (const auto& [key, member] : at.items()) {
                steps += 1 + text_steps(key);
                pending.push_back(&member);
            }
        }
    }
    return steps;
}

// A schema resolved on its own has no document budget and so cannot spend one.
bool document_spent(const SchemaResolution& context) {
    return context.document_budget != nullptr && *context.document_budget == 0;
}

// Takes `steps` from the document's budget. A cost it cannot pay spends it, so all that follows resolves to {}.
bool pay(SchemaResolution& context, std::uint64_t steps) {
    if (context.document_budget == nullptr) return true;
    std::uint64_t& left = *context.document_budget;
    if (steps > left) {
        // Zero is the mark for spent, so a cost of 7 with 5 left takes all 5. A cost of exactly 5
        // is still paid, but leaves the same zero behind.
        left = 0;
        return false;
    }
    left -= steps;
    return true;
}

// The steps left serve as the cap, which bounds the counting by what could be paid; without a
// document budget nothing is counted at all.
bool pay_for_copy(SchemaResolution& context, const json& value) {
    return context.document_budget == nullptr || pay(context, copy_steps(value, *context.document_budget));
}

}  // namespace

// On the document's budget each value pays for what it puts below itself; its own place was paid by its parent.
json resolve_schema_refs(const json& schema, SchemaResolution& context, std::size_t depth) {
    // Checked before the decrement, since the unsigned budget would wrap around at zero. Each call
    // costs one schema step whatever the value's kind, and depth 64 is still resolved while 65
    // gives {}.
    if (depth > kMaxSchemaDepth || context.budget == 0 || document_spent(context)) return json::object();
    --context.budget;
    if (schema.is_array()) {
        // Paid before anything is built, so a huge array the budget cannot cover is not allocated
        // first.
        if (!pay(context, schema.size())) return json::object();
        json out = json::array();
        for (const auto& element : schema) out.push_back(resolve_schema_refs(element, context, depth + 1));
        return out;
    }
    if (schema.is_string())
        return pay(context, text_steps(schema.get_ref<const std::string&>())) ? schema : json::object();
    if (!schema.is_object()) return schema;
    // A `$ref` that is not a string is treated as an ordinary member, and its siblings are
    // resolved as usual.
    if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
        const auto& text = ref->get_ref<const std::string&>();
        // The stack holds just the references open on the way down to here. Two siblings that name
        // the same target are both expanded; a reference met again inside its own expansion is a
        // cycle and ends in {}.
        if (std::ranges::find(context.stack, text) != context.stack.end()) return json::object();
        if (!pay(context, 1 + text_steps(text))) return json::object();
        const json* target = pointer_target(context.root, text);
        // An unresolvable reference is copied whole, so references inside its siblings stay
        // unexpanded. The copy makes no further calls, which is why its full size is charged here.
        if (target == nullptr) return pay_for_copy(context, schema) ? schema : json::object();
        context.stack.push_back(text);
        // Following a reference also goes one level deeper, so long chains of references meet the
        // depth limit too.
        json resolved = resolve_schema_refs(*target, context, depth + 1);
        context.stack.pop_back();
        return resolved;
    }
    // The places, names and string values of all members are charged at once: `{"type": "string"}`
    // costs 3. Arrays and objects pay for their contents in their own call, while strings must be
    // charged here because they are copied below without one.
    std::uint64_t steps = 0;
    for (const auto& [key, member] : schema.items())
        steps += 1 + text_steps(key) + (member.is_string() ? text_steps(member.get_ref<const std::string&>()) : 0);
    if (!pay(context, steps)) return json::object();
    json out = json::object();
    for (const auto& [key, member] : schema.items()) {
        out[key] = member.is_structured() ? resolve_schema_refs(member, context, depth + 1) : member;
    }
    return out;
}

json resolve_schema(const json& schema, const json& root, std::uint64_t* document_budget) {
    SchemaResolution context{root, {}, kSchemaStepBudget, document_budget};
    return resolve_schema_refs(schema, context, 0);
}

Result<void> OpenApiRegistry::register_spec(std::string name, json document) {
    // `end()` stands in for a non-object, on which a lookup would not be meaningful; the type is
    // tested first in the condition below.
    const auto paths = document.is_object() ? document.find("paths") : document.end();
    if (!document.is_object() || paths == document.end() || !paths->is_object())
        return fail("OpenAPI doc has no `paths`");
    std::unordered_map<std::string, OpenApiOperation> operations;
    // Each schema has its own budget, but many schemas over a doubling chain of references would still add up to
    // gigabytes, so the document as a whole has one too.
    std::uint64_t document_budget = kDocumentStepBudget;
    for (const auto& [path, item] : paths->items()) {
        if (!item.is_object()) continue;
        for (const auto& [method, op] : item.items()) {
            if (std::ranges::find(kMethods, method) == kMethods.end() || !op.is_object()) continue;
            const auto id = op.find("operationId");
            if (id == op.end() || !id->is_string()) continue;
            // Ids are unique across the document, not per path: a repeated one replaces the
            // operation read earlier.
            operations.insert_or_assign(id->get<std::string>(), read_operation(op, document, document_budget));
        }
    }
    // Zero covers both a budget that ran out and one used to the last step.
    if (document_budget == 0)
        openapi_log().warn("OpenAPI spec '{}' used up its {} resolution steps; its remaining schemas accept any value",
                           name, kDocumentStepBudget);
    // The costly resolving above runs without the lock, so lookups go on against the previous
    // document until the swap.
    std::unique_lock lock(lock_);
    auto& stored = documents_[name];
    stored = Document{std::move(document), std::move(operations)};
    // `stored` refers into the map, so it is read while the lock still keeps another writer from
    // erasing the entry.
    openapi_log().info("OpenAPI spec '{}' loaded ({} operations)", name, stored.operations.size());
    return {};
}

// An unknown name is no error and changes nothing.
void OpenApiRegistry::remove(std::string_view name) {
    std::unique_lock lock(lock_);
    documents_.erase(std::string(name));
}

std::optional<OpenApiOperation> OpenApiRegistry::operation(std::string_view document,
                                                           std::string_view operation_id) const {
    std::shared_lock lock(lock_);
    const auto doc = documents_.find(std::string(document));
    if (doc == documents_.end()) return std::nullopt;
    const auto op = doc->second.operations.find(std::string(operation_id));
    if (op == doc->second.operations.end()) return std::nullopt;
    // Copied before the lock is released, so the caller's operation outlives a replacement or
    // removal of the document.
    return op->second;
}

bool OpenApiRegistry::contains(std::string_view name) const {
    std::shared_lock lock(lock_);
    return documents_.contains(std::string(name));
}

// The names come in the hash map's order, which is unspecified.
std::vector<std::string> OpenApiRegistry::names() const {
    std::shared_lock lock(lock_);
    std::vector<std::string> out;
    out.reserve(documents_.size());
    for (const auto& [name, doc] : documents_) out.push_back(name);
    return out;
}

// Works on the copy from a single lookup, so a document replaced in the meantime cannot change the
// schema halfway through validation.
Result<void> check_openapi_request(const OpenApiRegistry& registry, std::string_view document,
                                   std::string_view operation_id, const json& body) {
    const auto op = registry.operation(document, operation_id);
    if (!op) return fail(fmt::format("OpenAPI op '{}#{}' not loaded", document, operation_id));
    if (!op->request_schema) return {};
    if (auto violation = validate_against_schema(body, *op->request_schema))
        return fail(fmt::format("request body invalid: {}", *violation));
    return {};
}

}  // namespace kelm::pipeline::openapi
