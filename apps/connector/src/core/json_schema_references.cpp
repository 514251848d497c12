/*
 * Keeps the JSON documents of a schema compilation and turns absolute reference URIs into places
 * inside them. add_document stores a document and has scan walk it, carrying the base URI down
 * through nested "$id"s and filling the shared maps of resources, resource numbers and anchors.
 * resolve looks the part of a URI before its fragment up in those maps, loads and scans a further
 * document when it is not there, and then applies the fragment. A place is a document number plus
 * a pointer text, so value_at and scope_at walk again from the document's root to find the value,
 * or the base URI in force there.
 */
#include "core/json_schema_references.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/json_schema_uri.hpp"

namespace kelm::core::jsonschema {
namespace {

// Where a schema without an identifier sits; relative references against it
// name nothing that exists.
constexpr std::string_view kRootBase = "urn:kelm:schema";

// Both dialect URIs are held without a '#', because known_dialect cuts a trailing one off before
// it compares; a constant ending in '#' would match nothing.
constexpr std::string_view kDraft2020Uri = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kDraft7Uri = "http://json-schema.org/draft-07/schema";
constexpr std::string_view kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// Compares exactly after dropping one trailing '#', so the draft-07 URI counts with or without it.
// Any other spelling gives nullopt, and dialect_of then treats the URI as a custom meta-schema.
std::optional<Dialect> known_dialect(std::string_view uri) {
    if (uri.ends_with('#')) uri.remove_suffix(1);
    if (uri == kDraft2020Uri) return Dialect::draft2020_12;
    if (uri == kDraft7Uri) return Dialect::draft7;
    return std::nullopt;
}

// The three tables sort keywords by the shape of what they hold: one schema, an object of named
// schemas, an array of schemas. scan descends through these alone, so an "$id" or "$anchor" inside
// "const" or "enum" stays plain data. A keyword missing here leaves the identifiers below it
// unknown to resolve.
constexpr std::array<std::string_view, 11> kSingleSchemas2020 = {
    "items", "additionalProperties", "unevaluatedProperties", "unevaluatedItems", "contains", "propertyNames",
    "not", "if", "then", "else", "contentSchema"};
constexpr std::array<std::string_view, 5> kSchemaMaps2020 = {"$defs", "definitions", "properties",
                                                             "patternProperties", "dependentSchemas"};
constexpr std::array<std::string_view, 4> kSchemaArrays2020 = {"prefixItems", "allOf", "anyOf", "oneOf"};

// "items" is left out because draft-07 lets it hold one schema or an array of them; scan handles
// both forms itself.
constexpr std::array<std::string_view, 8> kSingleSchemas7 = {"additionalItems", "additionalProperties", "contains",
                                                             "propertyNames", "not", "if", "then", "else"};
// "dependencies" may mix schemas with arrays of property names; the is_schema_value test in scan
// passes over the arrays.
constexpr std::array<std::string_view, 4> kSchemaMaps7 = {"definitions", "properties", "patternProperties",
                                                          "dependencies"};
constexpr std::array<std::string_view, 3> kSchemaArrays7 = {"allOf", "anyOf", "oneOf"};

bool is_schema_value(const nlohmann::json& v) { return v.is_object() || v.is_boolean(); }

// An array index token: digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
    // Nine digits at most keep the index below 1000000000, so the sum in the loop cannot overflow.
    // "0" is accepted, "01" is not, and "-" fails in the loop.
    if (token.empty() || token.size() > 9 || (token.size() > 1 && token.front() == '0')) return std::nullopt;
    std::size_t index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

}  // namespace

// The registry keeps a reference to data, which must outlive it. The resolver may be empty and is
// tested before each call.
SchemaRegistry::SchemaRegistry(CompiledSchemaData& data, SchemaDocumentResolver resolver)
    : data_(data), resolver_(std::move(resolver)) {}

// Stores a copy, so the caller's schema need not outlive the call. Without "$schema" the root
// counts as draft 2020-12 with all three vocabularies on.
Result<std::uint32_t> SchemaRegistry::add_root(const nlohmann::json& schema) {
    Dialect dialect = Dialect::draft2020_12;
    Vocabularies vocabularies;
    if (auto ok = dialect_of(schema, Dialect::draft2020_12, dialect, vocabularies); !ok) return fail(ok.error());
    return add_document(std::make_unique<nlohmann::json>(schema), std::string(kRootBase), dialect, vocabularies);
}

Result<void> SchemaRegistry::dialect_of(const nlohmann::json& schema, Dialect inherited, Dialect& dialect,
                                        Vocabularies& vocabularies) {
    // Both outputs are set before any check, so a boolean schema or one without "$schema" leaves
    // with the inherited dialect and every vocabulary on.
    dialect = inherited;
    vocabularies = {};
    if (!schema.is_object()) return {};
    auto it = schema.find("$schema");
    if (it == schema.end()) return {};
    if (!it->is_string()) return fail("\"$schema\" must be a string");
    const auto& uri = it->get_ref<const std::string&>();
    if (auto known = known_dialect(uri)) {
        dialect = *known;
        return {};
    }
    // A meta-schema of its own is accepted only when it is at hand (tests
    // serve some) and builds on draft 2020-12 with known vocabularies.
    std::optional<nlohmann::json> meta;
    // The resolver is asked for a whole document, hence without the fragment. The meta-schema is
    // read here and dropped again; it does not join the registered documents.
    if (resolver_) meta = resolver_(split_fragment(uri).first);
    if (!meta || !meta->is_object())
        return fail(fmt::format("unsupported dialect '{}': \"$schema\" must name draft 2020-12 or draft-07", uri));
    // Looks one step up and no further: a meta-schema whose own "$schema" names another custom
    // meta-schema, or draft-07, is refused.
    auto meta_schema = meta->find("$schema");
    if (meta_schema == meta->end() || !meta_schema->is_string() ||
        known_dialect(meta_schema->get_ref<const std::string&>()) != Dialect::draft2020_12)
        return fail(fmt::format("unsupported dialect '{}': its meta-schema does not build on draft 2020-12", uri));
    dialect = Dialect::draft2020_12;
    auto vocab = meta->find("$vocabulary");
    if (vocab == meta->end() || !vocab->is_object()) return {};
    // Once "$vocabulary" is present the defaults turn round: all three start off and must be
    // listed. A meta-schema listing just core and applicator leaves unevaluated and validation
    // off.
    vocabularies = {false, false, false};
    for (const auto& [name, required] : vocab->items()) {
        std::string_view n = name;
        if (n.starts_with(kVocabPrefix)) {
            n.remove_prefix(kVocabPrefix.size());
            // Being listed turns a vocabulary on, whether its value is true or false; the value
            // counts only for names not recognised here.
            if (n == "applicator") {
                vocabularies.applicator = true;
                continue;
            }
            if (n == "unevaluated") {
                vocabularies.unevaluated = true;
                continue;
            }
            if (n == "validation") {
                vocabularies.validation = true;
                continue;
            }
            if (n == "core" || n == "meta-data" || n == "format-annotation" || n == "format-assertion" ||
                n == "content")
                continue;
        }
        // Reached by foreign names and by unknown names under the draft's own prefix. True means a
        // schema cannot be processed without that vocabulary, so compilation stops; with false it
        // is passed over.
        if (required.is_boolean() && required.get<bool>())
            return fail(fmt::format("the schema needs the vocabulary '{}', which is not supported", name));
    }
    return {};
}

// Finds the number of a URI or gives it the next one. The number is a position in data_.resources,
// so that list may only grow at its end; moving entries would break the numbers kept in
// resource_ids_ and dynamic_sites_.
std::uint32_t SchemaRegistry::resource_index(const std::string& uri) {
    auto it = resource_ids_.find(uri);
    if (it != resource_ids_.end()) return it->second;
    auto index = static_cast<std::uint32_t>(data_.resources.size());
    data_.resources.push_back({uri, {}});
    resource_ids_.emplace(uri, index);
    return index;
}

// scan and scope_at both take the base from here and must keep doing so, or a reference would be
// resolved against another base than the one its target was filed under.
std::string SchemaRegistry::identified_base(const nlohmann::json& object, Dialect dialect,
                                            const std::string& base) const {
    auto id = object.find("$id");
    // The string test also keeps a "properties" object with a property called "$id" from being
    // read as an identifier, since that entry holds a schema.
    if (id == object.end() || !id->is_string()) return {};
    // Draft-07 ignores the keywords beside "$ref", so an "$id" there changes nothing.
    if (dialect == Dialect::draft7 && object.contains("$ref")) return {};
    const auto& text = id->get_ref<const std::string&>();
    // In draft-07 "$id": "#part" is an anchor and leaves the base alone; scan files it among the
    // anchors.
    if (dialect == Dialect::draft7 && text.starts_with('#')) return {};
    return split_fragment(resolve_uri(base, text)).first;
}

Result<std::uint32_t> SchemaRegistry::add_document(std::unique_ptr<nlohmann::json> value, std::string uri,
                                                   Dialect dialect, Vocabularies vocabularies) {
    // data_.documents and docs_ grow together, so one number indexes both. Both entries and the
    // resource must exist before scan runs, because it reads docs_[doc] and may map the document's
    // URI to another resource.
    auto doc = static_cast<std::uint32_t>(data_.documents.size());
    data_.documents.push_back(std::move(value));
    docs_.push_back({uri, dialect, vocabularies});
    const std::uint32_t resource = resource_index(uri);
    resources_.emplace(uri, Location{doc, ""});
    std::string pointer;
    if (auto ok = scan(doc, *data_.documents.back(), pointer, uri, resource, 0); !ok) return fail(ok.error());
    return doc;
}

// The whole recursion shares one pointer buffer: whoever appends a token cuts it off again after
// the call, also on failure. The base is copied at each level, so an "$id" reaches its own subtree
// and not its siblings.
Result<void> SchemaRegistry::scan(std::uint32_t doc, const nlohmann::json& value, std::string& pointer,
                                  const std::string& outer_base, std::uint32_t resource, std::size_t depth) {
    if (!value.is_object()) return {};
    // The root has depth 0 and each step into a subschema adds one, so an object exactly at the
    // limit still passes. Booleans have already returned above.
    if (depth > kJsonSchemaMaxDepth)
        return fail(fmt::format("the schema nests deeper than {} levels", kJsonSchemaMaxDepth));
    const Dialect dialect = docs_[doc].dialect;
    std::string base = outer_base;
    if (std::string id = identified_base(value, dialect, outer_base); !id.empty()) {
        base = std::move(id);
        // Nothing is to be done when the root's "$id" equals the URI the document was added under,
        // as add_document has filed that already.
        if (base != docs_[doc].uri || !pointer.empty()) {
            if (auto existing = resource_ids_.find(base); existing != resource_ids_.end() && !pointer.empty()) {
                resource = existing->second;
            } else {
                // With an empty table, a root added as kRootBase has number 0. If its "$id" is
                // "urn:a:b", that URI gets number 1, and kRootBase is then mapped to 1 as well.
                resource = resource_index(base);
                if (pointer.empty()) {
                    // The document names itself: both URIs are one resource.
                    resource_ids_[docs_[doc].uri] = resource;
                    data_.resources[resource].uri = base;
                }
            }
            // emplace keeps the first entry, so when two schemas claim one URI the place found
            // first stays.
            resources_.emplace(base, Location{doc, pointer});
        }
    }
    // Keys hold the full base, so one anchor name may occur in several resources. A
    // "$dynamicAnchor" goes into anchors_ too, which lets an ordinary reference reach it, and also
    // into the list of sites with its resource number.
    auto add_anchor = [&](std::string_view keyword, bool dynamic) -> Result<void> {
        auto it = value.find(keyword);
        if (it == value.end()) return {};
        if (!it->is_string()) return fail(fmt::format("\"{}\" must be a string", keyword));
        const auto& name = it->get_ref<const std::string&>();
        anchors_.emplace(base + "#" + name, Location{doc, pointer});
        if (dynamic) dynamic_sites_.push_back({resource, name, Location{doc, pointer}});
        return {};
    };
    if (dialect == Dialect::draft2020_12) {
        if (auto ok = add_anchor("$anchor", false); !ok) return ok;
        if (auto ok = add_anchor("$dynamicAnchor", true); !ok) return ok;
    } else if (auto id = value.find("$id"); id != value.end() && id->is_string() && !value.contains("$ref")) {
        // For "$id": "#part" the base is still the outer one, so the anchor is filed as that base
        // plus "#part". An "$id" without a fragment adds no anchor.
        const auto& text = id->get_ref<const std::string&>();
        auto [where, fragment] = split_fragment(resolve_uri(base, text));
        if (!fragment.empty()) anchors_.emplace(where + "#" + fragment, Location{doc, pointer});
    }

    // The length of this object's own pointer, to which every branch below returns.
    const std::size_t mark = pointer.size();
    auto descend = [&](std::string_view token, const nlohmann::json& child) -> Result<void> {
        append_pointer_token(pointer, token);
        auto ok = scan(doc, child, pointer, base, resource, depth + 1);
        pointer.resize(mark);
        return ok;
    };
    // A generic lambda, because the keyword tables differ in length and so in type.
    auto walk = [&](auto singles, auto maps, auto arrays) -> Result<void> {
        for (std::string_view key : singles) {
            auto it = value.find(key);
            if (it != value.end())
                if (auto ok = descend(key, *it); !ok) return ok;
        }
        for (std::string_view key : maps) {
            auto it = value.find(key);
            if (it == value.end() || !it->is_object()) continue;
            append_pointer_token(pointer, key);
            // A second mark behind the keyword: with "/properties" as inner, each entry such as
            // "/properties/a" is cut back to it, and the keyword itself goes when the loop ends.
            const std::size_t inner = pointer.size();
            for (const auto& [name, child] : it->items()) {
                if (!is_schema_value(child)) continue;
                append_pointer_token(pointer, name);
                auto ok = scan(doc, child, pointer, base, resource, depth + 1);
                pointer.resize(inner);
                if (!ok) {
                    pointer.resize(mark);
                    return ok;
                }
            }
            pointer.resize(mark);
        }
        for (std::string_view key : arrays) {
            auto it = value.find(key);
            if (it == value.end() || !it->is_array()) continue;
            for (std::size_t i = 0; i < it->size(); ++i) {
                append_pointer_token(pointer, key);
                append_pointer_token(pointer, std::to_string(i));
                auto ok = scan(doc, (*it)[i], pointer, base, resource, depth + 1);
                // Cut back before the result is looked at, so that a failure leaves the buffer
                // restored too.
                pointer.resize(mark);
                if (!ok) return ok;
            }
        }
        return {};
    };
    if (dialect == Dialect::draft2020_12) return walk(kSingleSchemas2020, kSchemaMaps2020, kSchemaArrays2020);
    if (auto items = value.find("items"); items != value.end()) {
        if (items->is_array()) {
            for (std::size_t i = 0; i < items->size(); ++i) {
                append_pointer_token(pointer, "items");
                append_pointer_token(pointer, std::to_string(i));
                auto ok = scan(doc, (*items)[i], pointer, base, resource, depth + 1);
                pointer.resize(mark);
                if (!ok) return ok;
            }
        } else if (auto ok = descend("items", *items); !ok) {
            return ok;
        }
    }
    return walk(kSingleSchemas7, kSchemaMaps7, kSchemaArrays7);
}

// The part before the fragment picks a document root or a nested "$id"; the fragment then refines
// that place. referrer is the dialect a newly loaded document takes when it has no "$schema".
Result<Location> SchemaRegistry::resolve(std::string_view uri, Dialect referrer) {
    auto [where, fragment] = split_fragment(uri);
    auto it = resources_.find(where);
    if (it == resources_.end()) {
        std::optional<nlohmann::json> loaded;
        // Embedded meta-schemas come first, so a resolver cannot put another document in their
        // place.
        if (const nlohmann::json* meta = embedded_meta_schema(where)) loaded = *meta;
        if (!loaded && resolver_) loaded = resolver_(where);
        if (!loaded) return fail(fmt::format("the reference '{}' names no schema known here", uri));
        Dialect dialect = referrer;
        Vocabularies vocabularies;
        if (auto ok = dialect_of(*loaded, referrer, dialect, vocabularies); !ok) return fail(ok.error());
        auto added = add_document(std::make_unique<nlohmann::json>(std::move(*loaded)), where, dialect, vocabularies);
        if (!added) return fail(added.error());
        // add_document has filed the new root under this URI, so the second search finds it.
        it = resources_.find(where);
        if (it == resources_.end()) return fail(fmt::format("the reference '{}' names no schema known here", uri));
    }
    if (fragment.empty()) return it->second;
    if (fragment.front() == '/') {
        // Percent escapes are undone before the pointer's own: "a%7E1b" becomes "a~1b" and then
        // the token "a/b".
        auto tokens = parse_pointer(percent_decode(fragment));
        if (!tokens) return fail(fmt::format("the reference '{}' holds a malformed JSON Pointer", uri));
        Location target = it->second;
        // The pointer counts from the resource, not from the document: "/properties/b" in a
        // resource at "/$defs/a" becomes "/$defs/a/properties/b".
        for (const auto& token : *tokens) append_pointer_token(target.pointer, token);
        if (value_at(target) == nullptr) return fail(fmt::format("the reference '{}' points at nothing", uri));
        return target;
    }
    auto anchor = anchors_.find(where + "#" + percent_decode(fragment));
    if (anchor == anchors_.end()) return fail(fmt::format("the reference '{}' names an anchor that does not exist", uri));
    return anchor->second;
}

// Gives nullptr when a token names no member, is no valid index or meets a scalar; an empty
// pointer gives the root. location.doc is used as an index unchecked, so it must come from this
// registry.
const nlohmann::json* SchemaRegistry::value_at(const Location& location) const {
    const nlohmann::json* at = data_.documents[location.doc].get();
    auto tokens = parse_pointer(location.pointer);
    if (!tokens) return nullptr;
    for (const auto& token : *tokens) {
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            auto index = pointer_index(token);
            if (!index || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
    }
    return at;
}

// A Location carries no base, so the path is walked again from the root and each "$id" met on the
// way is applied in order, each resolved against the one before.
LocationScope SchemaRegistry::scope_at(const Location& location) const {
    const DocumentInfo& info = docs_[location.doc];
    // at() relies on add_document having numbered every document's URI. If the root names itself,
    // scan has already mapped this URI to the root's own resource.
    LocationScope scope{info.uri, resource_ids_.at(info.uri)};
    const nlohmann::json* at = data_.documents[location.doc].get();
    auto step = [&](const nlohmann::json& object) {
        if (!object.is_object()) return;
        if (std::string id = identified_base(object, info.dialect, scope.base); !id.empty()) {
            scope.base = std::move(id);
            if (auto r = resource_ids_.find(scope.base); r != resource_ids_.end()) scope.resource = r->second;
        }
    };
    // The root's own "$id" counts as well, so it is applied before the first token.
    step(*at);
    auto tokens = parse_pointer(location.pointer);
    if (!tokens) return scope;
    for (const auto& token : *tokens) {
        if (at->is_object()) {
            auto it = at->find(token);
            // A path that ends early is no error here: the scope reached so far is returned.
            if (it == at->end()) break;
            at = &*it;
        } else if (at->is_array()) {
            auto index = pointer_index(token);
            if (!index || *index >= at->size()) break;
            at = &(*at)[*index];
        } else {
            break;
        }
        step(*at);
    }
    return scope;
}

}  // namespace kelm::core::jsonschema
