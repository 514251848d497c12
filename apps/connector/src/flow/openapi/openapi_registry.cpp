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

constexpr std::array<std::string_view, 7> kMethods = {"get", "put", "post", "head", "patch", "delete", "options"};

spdlog::logger& openapi_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::openapi");
    return *logger;
}

// The "application/json" schema under `content`, when every step is there.
const json* json_body_schema(const json& holder) {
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

OpenApiOperation read_operation(const json& op, const json& root) {
    OpenApiOperation out;
    if (const auto body = op.find("requestBody"); body != op.end() && body->is_object()) {
        if (const json* schema = json_body_schema(*body)) out.request_schema = resolve_schema(*schema, root);
    }
    if (const auto responses = op.find("responses"); responses != op.end() && responses->is_object()) {
        for (const auto& [key, response] : responses->items()) {
            if (!response.is_object()) continue;
            if (const json* schema = json_body_schema(response))
                out.responses.emplace(key, resolve_schema(*schema, root));
        }
    }
    return out;
}

}  // namespace

json resolve_schema_refs(const json& schema, SchemaResolution& context, std::size_t depth) {
    if (depth > kMaxSchemaDepth || context.budget == 0) return json::object();
    --context.budget;
    if (schema.is_array()) {
        json out = json::array();
        for (const auto& element : schema) out.push_back(resolve_schema_refs(element, context, depth + 1));
        return out;
    }
    if (!schema.is_object()) return schema;
    if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
        const auto& text = ref->get_ref<const std::string&>();
        if (std::ranges::find(context.stack, text) != context.stack.end()) return json::object();
        const json* target = pointer_target(context.root, text);
        if (target == nullptr) return schema;
        context.stack.push_back(text);
        json resolved = resolve_schema_refs(*target, context, depth + 1);
        context.stack.pop_back();
        return resolved;
    }
    json out = json::object();
    for (const auto& [key, member] : schema.items()) {
        out[key] = member.is_structured() ? resolve_schema_refs(member, context, depth + 1) : member;
    }
    return out;
}

json resolve_schema(const json& schema, const json& root) {
    SchemaResolution context{root, {}, kSchemaStepBudget};
    return resolve_schema_refs(schema, context, 0);
}

Result<void> OpenApiRegistry::register_spec(std::string name, json document) {
    const auto paths = document.is_object() ? document.find("paths") : document.end();
    if (!document.is_object() || paths == document.end() || !paths->is_object())
        return fail("OpenAPI doc has no `paths`");
    std::unordered_map<std::string, OpenApiOperation> operations;
    for (const auto& [path, item] : paths->items()) {
        if (!item.is_object()) continue;
        for (const auto& [method, op] : item.items()) {
            if (std::ranges::find(kMethods, method) == kMethods.end() || !op.is_object()) continue;
            const auto id = op.find("operationId");
            if (id == op.end() || !id->is_string()) continue;
            operations.insert_or_assign(id->get<std::string>(), read_operation(op, document));
        }
    }
    std::unique_lock lock(lock_);
    auto& stored = documents_[name];
    stored = Document{std::move(document), std::move(operations)};
    openapi_log().info("OpenAPI spec '{}' loaded ({} operations)", name, stored.operations.size());
    return {};
}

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
    return op->second;
}

bool OpenApiRegistry::contains(std::string_view name) const {
    std::shared_lock lock(lock_);
    return documents_.contains(std::string(name));
}

std::vector<std::string> OpenApiRegistry::names() const {
    std::shared_lock lock(lock_);
    std::vector<std::string> out;
    out.reserve(documents_.size());
    for (const auto& [name, doc] : documents_) out.push_back(name);
    return out;
}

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
