// The meta-schemas of draft 2020-12 (with its vocabulary meta-schemas) and
// of draft-07, compiled into the program so that references to them
// resolve without fetching anything.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::core {
namespace meta_schema_impl {

// The entry document of draft 2020-12 leaves most keywords to the seven documents in its allOf.
// Their relative references resolve against this $id, so "meta/core" ends in
// draft/2020-12/meta/core, which must match a key in meta_schemas(). The dynamic anchor "meta"
// matters as well: when validation starts here, a "#meta" dynamic reference in a vocabulary
// document leads back to this schema, so nested subschemas are checked against all the
// vocabularies and not just the one that mentions them.
constexpr std::string_view kDraft2020Schema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/schema",
  "$vocabulary": {
    "https://json-schema.org/draft/2020-12/vocab/core": true,
    "https://json-schema.org/draft/2020-12/vocab/applicator": true,
    "https://json-schema.org/draft/2020-12/vocab/unevaluated": true,
    "https://json-schema.org/draft/2020-12/vocab/validation": true,
    "https://json-schema.org/draft/2020-12/vocab/meta-data": true,
    "https://json-schema.org/draft/2020-12/vocab/format-annotation": true,
    "https://json-schema.org/draft/2020-12/vocab/content": true
  },
  "$dynamicAnchor": "meta",
  "title": "Core and Validation specifications meta-schema",
  "allOf": [
    {"$ref": "meta/core"},
    {"$ref": "meta/applicator"},
    {"$ref": "meta/unevaluated"},
    {"$ref": "meta/validation"},
    {"$ref": "meta/meta-data"},
    {"$ref": "meta/format-annotation"},
    {"$ref": "meta/content"}
  ],
  "type": ["object", "boolean"],
  "properties": {
    "definitions": {
      "type": "object",
      "additionalProperties": {"$dynamicRef": "#meta"},
      "deprecated": true,
      "default": {}
    },
    "dependencies": {
      "type": "object",
      "additionalProperties": {
        "anyOf": [
          {"$dynamicRef": "#meta"},
          {"$ref": "meta/validation#/$defs/stringArray"}
        ]
      },
      "deprecated": true,
      "default": {}
    },
    "$recursiveAnchor": {"$ref": "meta/core#/$defs/anchorString", "deprecated": true},
    "$recursiveRef": {"$ref": "meta/core#/$defs/uriReferenceString", "deprecated": true}
  }
})json";

// The patterns carry the rules here. An $id may end in an empty fragment but hold no other: "a#"
// passes, "a#b" fails. An anchor starts with a letter or underscore: "a-1" passes, "1a" fails. The
// Format enum has no entry for uri or uri-reference, so those two formats are not asserted even
// when format assertion is on. The entry document refers to anchorString and uriReferenceString by
// path, so renaming either definition means changing it there too.
constexpr std::string_view kDraft2020Core = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/core",
  "$dynamicAnchor": "meta",
  "title": "Core vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "$id": {"$ref": "#/$defs/uriReferenceString", "pattern": "^[^#]*#?$"},
    "$schema": {"$ref": "#/$defs/uriString"},
    "$ref": {"$ref": "#/$defs/uriReferenceString"},
    "$anchor": {"$ref": "#/$defs/anchorString"},
    "$dynamicRef": {"$ref": "#/$defs/uriReferenceString"},
    "$dynamicAnchor": {"$ref": "#/$defs/anchorString"},
    "$vocabulary": {
      "type": "object",
      "propertyNames": {"$ref": "#/$defs/uriString"},
      "additionalProperties": {"type": "boolean"}
    },
    "$comment": {"type": "string"},
    "$defs": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}}
  },
  "$defs": {
    "anchorString": {"type": "string", "pattern": "^[A-Za-z_][-A-Za-z0-9._]*$"},
    "uriString": {"type": "string", "format": "uri"},
    "uriReferenceString": {"type": "string", "format": "uri-reference"}
  }
})json";

// Keywords that hold subschemas go through "#meta", directly or by way of schemaArray, and this is
// how the check descends into a schema. Because of minItems, an empty list such as "allOf": [] is
// rejected. `items` takes one schema only; an array there fails, as it is neither an object nor a
// boolean, unlike in draft-07 below. The names under patternProperties are tested as regular
// expressions only where formats are asserted.
constexpr std::string_view kDraft2020Applicator = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/applicator",
  "$dynamicAnchor": "meta",
  "title": "Applicator vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "prefixItems": {"$ref": "#/$defs/schemaArray"},
    "items": {"$dynamicRef": "#meta"},
    "contains": {"$dynamicRef": "#meta"},
    "additionalProperties": {"$dynamicRef": "#meta"},
    "properties": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}, "default": {}},
    "patternProperties": {
      "type": "object",
      "additionalProperties": {"$dynamicRef": "#meta"},
      "propertyNames": {"format": "regex"},
      "default": {}
    },
    "dependentSchemas": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}, "default": {}},
    "propertyNames": {"$dynamicRef": "#meta"},
    "if": {"$dynamicRef": "#meta"},
    "then": {"$dynamicRef": "#meta"},
    "else": {"$dynamicRef": "#meta"},
    "allOf": {"$ref": "#/$defs/schemaArray"},
    "anyOf": {"$ref": "#/$defs/schemaArray"},
    "oneOf": {"$ref": "#/$defs/schemaArray"},
    "not": {"$dynamicRef": "#meta"}
  },
  "$defs": {
    "schemaArray": {"type": "array", "minItems": 1, "items": {"$dynamicRef": "#meta"}}
  }
})json";

// Both keywords take a full subschema, so "unevaluatedItems": false passes and "unevaluatedItems":
// 5 fails.
constexpr std::string_view kDraft2020Unevaluated = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/unevaluated",
  "$dynamicAnchor": "meta",
  "title": "Unevaluated applicator vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "unevaluatedItems": {"$dynamicRef": "#meta"},
    "unevaluatedProperties": {"$dynamicRef": "#meta"}
  }
})json";

// These rules limit what a keyword may hold, not the data it later judges. multipleOf must be
// above zero, so 0 and -2 fail while 0.01 passes. Limits use the integer type, which value_types
// also gives to whole floats: a maxLength of 3.0 passes, 2.5 and -1 fail. `const` takes any value,
// null included, and `enum` may be an empty array. stringArray is used from the entry document as
// well, under `dependencies`, so its path has to stay the same in both.
constexpr std::string_view kDraft2020Validation = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/validation",
  "$dynamicAnchor": "meta",
  "title": "Validation vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "type": {
      "anyOf": [
        {"$ref": "#/$defs/simpleTypes"},
        {"type": "array", "items": {"$ref": "#/$defs/simpleTypes"}, "minItems": 1, "uniqueItems": true}
      ]
    },
    "const": true,
    "enum": {"type": "array", "items": true},
    "multipleOf": {"type": "number", "exclusiveMinimum": 0},
    "maximum": {"type": "number"},
    "exclusiveMaximum": {"type": "number"},
    "minimum": {"type": "number"},
    "exclusiveMinimum": {"type": "number"},
    "maxLength": {"$ref": "#/$defs/nonNegativeInteger"},
    "minLength": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
    "pattern": {"type": "string", "format": "regex"},
    "maxItems": {"$ref": "#/$defs/nonNegativeInteger"},
    "minItems": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
    "uniqueItems": {"type": "boolean", "default": false},
    "maxContains": {"$ref": "#/$defs/nonNegativeInteger"},
    "minContains": {"$ref": "#/$defs/nonNegativeInteger", "default": 1},
    "maxProperties": {"$ref": "#/$defs/nonNegativeInteger"},
    "minProperties": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
    "required": {"$ref": "#/$defs/stringArray"},
    "dependentRequired": {"type": "object", "additionalProperties": {"$ref": "#/$defs/stringArray"}}
  },
  "$defs": {
    "nonNegativeInteger": {"type": "integer", "minimum": 0},
    "nonNegativeIntegerDefault0": {"$ref": "#/$defs/nonNegativeInteger", "default": 0},
    "simpleTypes": {"enum": ["array", "boolean", "integer", "null", "number", "object", "string"]},
    "stringArray": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "default": []}
  }
})json";

// Only the kind of each value is checked. A `default` of any sort is accepted, null included, and
// is not compared with the schema it belongs to; `examples` must be an array but its items are
// free.
constexpr std::string_view kDraft2020MetaData = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/meta-data",
  "$dynamicAnchor": "meta",
  "title": "Meta-data vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "title": {"type": "string"},
    "description": {"type": "string"},
    "default": true,
    "deprecated": {"type": "boolean", "default": false},
    "readOnly": {"type": "boolean", "default": false},
    "writeOnly": {"type": "boolean", "default": false},
    "examples": {"type": "array", "items": true}
  }
})json";

// Asks only that `format` is a string: an unknown name passes, the number 5 does not. Whether
// formats are asserted on data is decided by the format_assertion option, not by this document.
constexpr std::string_view kDraft2020FormatAnnotation = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/format-annotation",
  "$dynamicAnchor": "meta",
  "title": "Format vocabulary meta-schema for annotation results",
  "type": ["object", "boolean"],
  "properties": {"format": {"type": "string"}}
})json";

// The encoding and media type may be any string, with no list of known names. contentSchema is a
// subschema and is checked through "#meta" like the ones in the applicator document.
constexpr std::string_view kDraft2020Content = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://json-schema.org/draft/2020-12/meta/content",
  "$dynamicAnchor": "meta",
  "title": "Content vocabulary meta-schema",
  "type": ["object", "boolean"],
  "properties": {
    "contentEncoding": {"type": "string"},
    "contentMediaType": {"type": "string"},
    "contentSchema": {"$dynamicRef": "#meta"}
  }
})json";

// Draft-07 has no vocabularies, so one document covers it and recursion is a plain "#" reference
// to its own root. `items` may be one schema or a non-empty array of them, with additionalItems
// beside it. The zero default is combined through allOf because draft-07 ignores keywords that
// stand next to a $ref. The $id ends in "#", while the key in meta_schemas() does not.
constexpr std::string_view kDraft7Schema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "http://json-schema.org/draft-07/schema#",
  "title": "Core schema meta-schema",
  "definitions": {
    "schemaArray": {"type": "array", "minItems": 1, "items": {"$ref": "#"}},
    "nonNegativeInteger": {"type": "integer", "minimum": 0},
    "nonNegativeIntegerDefault0": {"allOf": [{"$ref": "#/definitions/nonNegativeInteger"}, {"default": 0}]},
    "simpleTypes": {"enum": ["array", "boolean", "integer", "null", "number", "object", "string"]},
    "stringArray": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "default": []}
  },
  "type": ["object", "boolean"],
  "properties": {
    "$id": {"type": "string", "format": "uri-reference"},
    "$schema": {"type": "string", "format": "uri"},
    "$ref": {"type": "string", "format": "uri-reference"},
    "$comment": {"type": "string"},
    "title": {"type": "string"},
    "description": {"type": "string"},
    "default": true,
    "readOnly": {"type": "boolean", "default": false},
    "writeOnly": {"type": "boolean", "default": false},
    "examples": {"type": "array", "items": true},
    "multipleOf": {"type": "number", "exclusiveMinimum": 0},
    "maximum": {"type": "number"},
    "exclusiveMaximum": {"type": "number"},
    "minimum": {"type": "number"},
    "exclusiveMinimum": {"type": "number"},
    "maxLength": {"$ref": "#/definitions/nonNegativeInteger"},
    "minLength": {"$ref": "#/definitions/nonNegativeIntegerDefault0"},
    "pattern": {"type": "string", "format": "regex"},
    "additionalItems": {"$ref": "#"},
    "items": {"anyOf": [{"$ref": "#"}, {"$ref": "#/definitions/schemaArray"}], "default": true},
    "maxItems": {"$ref": "#/definitions/nonNegativeInteger"},
    "minItems": {"$ref": "#/definitions/nonNegativeIntegerDefault0"},
    "uniqueItems": {"type": "boolean", "default": false},
    "contains": {"$ref": "#"},
    "maxProperties": {"$ref": "#/definitions/nonNegativeInteger"},
    "minProperties": {"$ref": "#/definitions/nonNegativeIntegerDefault0"},
    "required": {"$ref": "#/definitions/stringArray"},
    "additionalProperties": {"$ref": "#"},
    "definitions": {"type": "object", "additionalProperties": {"$ref": "#"}, "default": {}},
    "properties": {"type": "object", "additionalProperties": {"$ref": "#"}, "default": {}},
    "patternProperties": {
      "type": "object",
      "additionalProperties": {"$ref": "#"},
      "propertyNames": {"format": "regex"},
      "default": {}
    },
    "dependencies": {
      "type": "object",
      "additionalProperties": {"anyOf": [{"$ref": "#"}, {"$ref": "#/definitions/stringArray"}]}
    },
    "propertyNames": {"$ref": "#"},
    "const": true,
    "enum": {"type": "array", "items": true},
    "type": {
      "anyOf": [
        {"$ref": "#/definitions/simpleTypes"},
        {"type": "array", "items": {"$ref": "#/definitions/simpleTypes"}, "minItems": 1, "uniqueItems": true}
      ]
    },
    "format": {"type": "string"},
    "contentMediaType": {"type": "string"},
    "contentEncoding": {"type": "string"},
    "if": {"$ref": "#"},
    "then": {"$ref": "#"},
    "else": {"$ref": "#"},
    "allOf": {"$ref": "#/definitions/schemaArray"},
    "anyOf": {"$ref": "#/definitions/schemaArray"},
    "oneOf": {"$ref": "#/definitions/schemaArray"},
    "not": {"$ref": "#"}
  },
  "default": true
})json";

// Parses the texts on the first call and returns the same map on later ones; C++ runs the
// initializer of a local static once, even when several threads arrive together. A text that does
// not parse is left out without an error here, so a lookup of its address then finds nothing.
const std::map<std::string, nlohmann::json, std::less<>>& meta_schemas() {
    static const auto* documents = [] {
        // Allocated and never deleted, so pointers into the map stay valid until the program ends,
        // including while other static objects are being destroyed. The std::less<> comparator
        // lets lookups use a string_view directly.
        auto* out = new std::map<std::string, nlohmann::json, std::less<>>();
        // Keys are whole addresses without a fragment and have to agree with the $id of each text,
        // apart from the final "#" of draft-07. A new document needs its row here as well as its
        // constant, or references to it will not resolve from this table.
        const std::pair<std::string_view, std::string_view> texts[] = {
            {"https://json-schema.org/draft/2020-12/schema", kDraft2020Schema},
            {"https://json-schema.org/draft/2020-12/meta/core", kDraft2020Core},
            {"https://json-schema.org/draft/2020-12/meta/applicator", kDraft2020Applicator},
            {"https://json-schema.org/draft/2020-12/meta/unevaluated", kDraft2020Unevaluated},
            {"https://json-schema.org/draft/2020-12/meta/validation", kDraft2020Validation},
            {"https://json-schema.org/draft/2020-12/meta/meta-data", kDraft2020MetaData},
            {"https://json-schema.org/draft/2020-12/meta/format-annotation", kDraft2020FormatAnnotation},
            {"https://json-schema.org/draft/2020-12/meta/content", kDraft2020Content},
            {"http://json-schema.org/draft-07/schema", kDraft7Schema},
        };
        // The texts are part of the program; one that does not read is a
        // defect of the build, caught by the tests.
        for (const auto& [uri, text] : texts)
            if (auto value = parse_json_text(text)) out->emplace(std::string(uri), std::move(*value));
        return out;
    }();
    return *documents;
}

}  // namespace meta_schema_impl

// The match is exact, with no trimming or normalizing: "draft-07/schema" at the end of the address
// is found, "draft-07/schema#" is not, so a caller has to remove the fragment first. An unknown
// address gives null, which callers must test for. The result points into the shared map; it
// belongs to the map and must not be deleted.
const nlohmann::json* embedded_meta_schema(std::string_view uri) {
    const auto& documents = meta_schema_impl::meta_schemas();
    auto it = documents.find(uri);
    // Handing out the address avoids copying a whole document, and it holds because the map is not
    // changed once it has been built.
    return it == documents.end() ? nullptr : &it->second;
}

}  // namespace kelm::core
