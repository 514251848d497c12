// JSON Schema validation, drafts 2020-12 and 7. A schema is compiled once
// into an immutable form that many threads share; checking a value then
// produces its violations one at a time, so a caller that wants only the
// first few stops the work there.
//
// Order of violations, stable for a given schema and value: depth first,
// and inside each schema object the keywords in this order: $ref,
// $dynamicRef; type, enum, const; multipleOf, maximum, exclusiveMaximum,
// minimum, exclusiveMinimum; maxLength, minLength, pattern, format;
// maxItems, minItems, uniqueItems, prefixItems/items/additionalItems,
// contains; maxProperties, minProperties, required, dependentRequired,
// properties, patternProperties, additionalProperties, dependentSchemas,
// dependencies, propertyNames; allOf, anyOf, oneOf, not, if/then/else;
// unevaluatedItems, unevaluatedProperties. Array items go by index and
// object members by name (byte order).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::core {

// One broken rule: the RFC 6901 pointer of the offending value inside the
// checked value ("" for the value itself) and one English line.
struct SchemaViolation {
    std::string path;
    std::string message;
    bool operator==(const SchemaViolation&) const = default;
};

// Nested schema applications one check may go through; deeper ends the
// check with one violation at the root.
inline constexpr std::size_t kJsonSchemaMaxDepth = 512;
// Keyword applications one check may spend. Ordinary schemas and records
// stay far below; a schema built to multiply the work is cut off here.
inline constexpr std::size_t kJsonSchemaWorkBudget = 1'000'000;
// Compiled regular-expression instructions one schema may hold over all its
// `pattern` and `patternProperties` texts: thousands of ordinary patterns
// fit, while a few hundred bytes of repetition each compile to megabytes.
inline constexpr std::size_t kJsonSchemaPatternBudget = 2'000'000;

// A document a reference names by absolute URI (no fragment), or nothing.
// The service resolves nothing beyond the schema and the embedded
// meta-schemas; tests serve their remote documents through this.
using SchemaDocumentResolver = std::function<std::optional<nlohmann::json>(std::string_view uri)>;

struct JsonSchemaOptions {
    // `format` as an assertion (known formats only) instead of an annotation.
    bool format_assertion = false;
    SchemaDocumentResolver resolver;
    std::size_t work_budget = kJsonSchemaWorkBudget;
};

struct CompiledSchemaData;

class CompiledSchema {
public:
    explicit CompiledSchema(std::unique_ptr<CompiledSchemaData> data);
    ~CompiledSchema();
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;

    // Hands each violation of `value` to `on_violation` in order while it
    // returns true; returning false ends the check there.
    void visit_violations(const nlohmann::json& value,
                          const std::function<bool(SchemaViolation&&)>& on_violation) const;
    // At most `limit` violations, in order.
    std::vector<SchemaViolation> violations(const nlohmann::json& value, std::size_t limit) const;
    bool is_valid(const nlohmann::json& value) const;

    const CompiledSchemaData& data() const { return *data_; }

private:
    std::unique_ptr<CompiledSchemaData> data_;
};

// The schema compiled, or what is wrong with it.
Result<std::shared_ptr<const CompiledSchema>> compile_json_schema(const nlohmann::json& schema,
                                                                 const JsonSchemaOptions& options = {});

// The embedded meta-schema document of `uri` (no fragment), or null.
const nlohmann::json* embedded_meta_schema(std::string_view uri);

}  // namespace kelm::core
