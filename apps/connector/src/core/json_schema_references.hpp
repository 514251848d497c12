// The schema documents of one compilation and what their identifiers name:
// resources ($id), anchors and dynamic anchors, found by a walk over the
// schema keywords only; references resolved to a place in a document.
// Documents come from the schema itself, the embedded meta-schemas and,
// in tests, the caller's resolver; nothing is fetched.
#pragma once

#include <compare>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_schema.hpp"
#include "core/json_schema_node.hpp"

namespace kelm::core::jsonschema {

enum class Dialect : std::uint8_t { draft2020_12, draft7 };

// The vocabularies a meta-schema turns on (draft 2020-12).
struct Vocabularies {
    bool applicator = true;
    bool unevaluated = true;
    bool validation = true;
};

struct Location {
    std::uint32_t doc = 0;
    // Escaped JSON Pointer into the document.
    std::string pointer;
    auto operator<=>(const Location&) const = default;
};

struct DocumentInfo {
    std::string uri;
    Dialect dialect = Dialect::draft2020_12;
    Vocabularies vocabularies;
};

// The base URI and the resource of the schema object at a location.
struct LocationScope {
    std::string base;
    std::uint32_t resource = 0;
};

struct DynamicAnchorSite {
    std::uint32_t resource = 0;
    std::string name;
    Location location;
};

class SchemaRegistry {
public:
    SchemaRegistry(CompiledSchemaData& data, SchemaDocumentResolver resolver);

    // Adds the root schema: its dialect from "$schema".
    Result<std::uint32_t> add_root(const nlohmann::json& schema);

    // The place an absolute reference names, loading its document when it
    // is a meta-schema or the resolver knows it.
    Result<Location> resolve(std::string_view uri, Dialect referrer);

    const nlohmann::json* value_at(const Location& location) const;
    LocationScope scope_at(const Location& location) const;
    const DocumentInfo& document(std::uint32_t doc) const { return docs_[doc]; }
    const std::vector<DynamicAnchorSite>& dynamic_anchor_sites() const { return dynamic_sites_; }

private:
    Result<std::uint32_t> add_document(std::unique_ptr<nlohmann::json> value, std::string uri, Dialect dialect,
                                       Vocabularies vocabularies);
    Result<void> dialect_of(const nlohmann::json& schema, Dialect inherited, Dialect& dialect,
                            Vocabularies& vocabularies);
    Result<void> scan(std::uint32_t doc, const nlohmann::json& value, std::string& pointer, const std::string& base,
                      std::uint32_t resource, std::size_t depth);
    std::uint32_t resource_index(const std::string& uri);
    // The base an object's "$id" gives, or "" when it gives none.
    std::string identified_base(const nlohmann::json& object, Dialect dialect, const std::string& base) const;

    CompiledSchemaData& data_;
    SchemaDocumentResolver resolver_;
    // A deque: nodes being compiled hold references while documents are added.
    std::deque<DocumentInfo> docs_;
    std::map<std::string, Location, std::less<>> resources_;
    std::map<std::string, std::uint32_t, std::less<>> resource_ids_;
    std::map<std::string, Location, std::less<>> anchors_;
    std::vector<DynamicAnchorSite> dynamic_sites_;
};

}  // namespace kelm::core::jsonschema
