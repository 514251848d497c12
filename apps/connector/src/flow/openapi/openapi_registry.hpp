// The OpenAPI documents http nodes refer to by "name#operationId". Each
// document is kept with what body validation needs: per operation the JSON
// schema of its request body and of each response, every `$ref` resolved
// once when the document is registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::openapi {

// How deep references are followed, and the steps one schema may take.
inline constexpr std::size_t kMaxSchemaDepth = 64;
inline constexpr std::uint64_t kSchemaStepBudget = 200000;
// The steps all schemas of one document take together. Here a step is a
// value put into a result, each started 64 bytes of text copied with it, or
// a `$ref` followed, so the budget bounds the memory one registration can
// ask for; the per-schema count leaves copied scalars and text free.
inline constexpr std::uint64_t kDocumentStepBudget = 10 * kSchemaStepBudget;
inline constexpr std::size_t kSchemaTextStepBytes = 64;

struct OpenApiOperation {
    // The "application/json" schema of `requestBody`; none without one.
    std::optional<nlohmann::json> request_schema;
    // Response key as written ("200", "2XX", "default") to its schema.
    std::map<std::string, nlohmann::json> responses;
    bool operator==(const OpenApiOperation&) const = default;
};

// The root document, the references being expanded, and the steps left.
struct SchemaResolution {
    const nlohmann::json& root;
    std::vector<std::string> stack;
    std::uint64_t budget = kSchemaStepBudget;
    // The document's steps left, shared by its schemas; none for a lone schema.
    std::uint64_t* document_budget = nullptr;
};

// `schema` with every resolvable `$ref` replaced by its target; a cycle, a
// level deeper than 64 or a spent budget (the schema's or the document's)
// gives {} in place of the value.
nlohmann::json resolve_schema_refs(const nlohmann::json& schema, SchemaResolution& context, std::size_t depth);

// One schema resolved against its document with a fresh budget, drawing
// on `document_budget` too when one is given.
nlohmann::json resolve_schema(const nlohmann::json& schema, const nlohmann::json& root,
                              std::uint64_t* document_budget = nullptr);

class OpenApiRegistry {
public:
    // Indexes the operations and stores the document under `name`,
    // replacing one of that name. "OpenAPI doc has no `paths`" leaves the
    // registry as it was.
    Result<void> register_spec(std::string name, nlohmann::json document);
    void remove(std::string_view name);
    // A copy; none when the document or the operation is unknown.
    std::optional<OpenApiOperation> operation(std::string_view document, std::string_view operation_id) const;
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Document {
        nlohmann::json spec;
        std::unordered_map<std::string, OpenApiOperation> operations;
    };
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, Document> documents_;
};

// The http node's request check: "OpenAPI op '<doc>#<op>' not loaded", or
// "request body invalid: <violation>"; an operation without a request
// schema passes.
Result<void> check_openapi_request(const OpenApiRegistry& registry, std::string_view document,
                                   std::string_view operation_id, const nlohmann::json& body);

}  // namespace kelm::pipeline::openapi
