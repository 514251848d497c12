// Compiling a schema: every schema object reachable from the root becomes
// one node, references become node indices, patterns are compiled once, and
// a reference cycle that never descends into the value is refused.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/json_schema.hpp"
#include "core/json_schema_formats.hpp"
#include "core/json_schema_keywords.hpp"
#include "core/json_schema_node.hpp"
#include "core/json_schema_references.hpp"
#include "core/json_schema_uri.hpp"

namespace kelm::core {
namespace jsonschema {
namespace compile_impl {

using nlohmann::json;

// Names match exactly, case included: "Integer" gives nothing, which the `type` keyword reports as
// an error.
std::optional<std::uint8_t> type_bit(std::string_view name) {
    if (name == "null") return kTypeNull;
    if (name == "boolean") return kTypeBoolean;
    if (name == "object") return kTypeObject;
    if (name == "array") return kTypeArray;
    if (name == "number") return kTypeNumber;
    if (name == "string") return kTypeString;
    if (name == "integer") return kTypeInteger;
    return std::nullopt;
}

// Turns one schema into the node table of CompiledSchemaData, working from a queue rather than by
// recursion, so nested schemas do not deepen the call stack here. A location gets its node index
// when it is first mentioned and its content when the queue reaches it, which lets schemas refer
// to each other in any order. One instance serves one run, as its maps are not reset.
class Compiler {
public:
    // Both arguments are held by reference and must outlive the compiler; results go straight into
    // `data`.
    Compiler(CompiledSchemaData& data, const JsonSchemaOptions& options)
        : data_(data), options_(options), registry_(data, options.resolver) {}

    // Compiles until no node is waiting and no dynamic anchor is left to add, then works out what
    // needs the whole table. The first error stops the run and leaves `data` partly filled, so the
    // caller has to drop it on failure.
    Result<void> run(const json& schema) {
        auto doc = registry_.add_root(schema);
        if (!doc) return fail(doc.error());
        data_.root = node_for(Location{*doc, ""});
        while (true) {
            while (!pending_.empty()) {
                // Moved out before the pop because compile_node adds to pending_, which would
                // invalidate a reference to the entry.
                auto [id, location] = std::move(pending_.back());
                pending_.pop_back();
                if (auto ok = compile_node(id, location); !ok) return ok;
            }
            // Dynamic anchors a dynamic reference may land on are compiled
            // too; they may bring further documents, anchors and names.
            bool added = false;
            // Repeats to a fixed point. Say a $dynamicRef looks for `node`: the anchors of that
            // name known so far are queued in this round, compiling them may load another document
            // with its own `node`, and the next round picks that one up.
            for (const auto& site : registry_.dynamic_anchor_sites()) {
                if (!dynamic_names_.contains(site.name)) continue;
                // The first site recorded for a name in a resource stands. Skipping recorded pairs
                // is also what lets the outer loop end.
                if (data_.resources[site.resource].dynamic_anchors.contains(site.name)) continue;
                const NodeId anchor = node_for(site.location);
                data_.resources[site.resource].dynamic_anchors.emplace(site.name, anchor);
                added = true;
            }
            if (!added) break;
        }
        // One node with an unevaluated keyword sets the flag for the whole schema, which can be
        // decided only once all nodes are filled in.
        for (const auto& node : data_.nodes)
            if (node.unevaluated_items != kNoNode || node.unevaluated_properties != kNoNode)
                data_.tracks_annotations = true;
        // Has to come last: the edges are read from finished nodes, and a node still waiting would
        // look as if it had none.
        return refuse_cycles();
    }

private:
    // Returns the index of a location's node, making an empty node and queueing it on first sight.
    // Since the index exists before the content, a recursive schema is no problem: in
    // {"properties":{"next":{"$ref":"#"}}} the reference finds the root's existing index and
    // queues nothing. The node table and locations_ grow together, so one index serves both.
    NodeId node_for(const Location& location) {
        auto it = ids_.find(location);
        if (it != ids_.end()) return it->second;
        auto id = static_cast<NodeId>(data_.nodes.size());
        data_.nodes.emplace_back();
        locations_.push_back(location);
        ids_.emplace(location, id);
        pending_.emplace_back(id, location);
        return id;
    }

    // Names a schema in error messages: a location in document 0 is printed as a bare fragment
    // such as #/properties/a, one in another document with that document's URI in front.
    std::string where(NodeId id) const {
        const Location& location = locations_[id];
        const std::string& uri = registry_.document(location.doc).uri;
        return location.doc == 0 ? "#" + location.pointer : uri + "#" + location.pointer;
    }

    Result<void> compile_node(NodeId id, const Location& location) {
        const json* value = registry_.value_at(location);
        const LocationScope scope = registry_.scope_at(location);
        const DocumentInfo& info = registry_.document(location.doc);
        // Built in a local and stored by index at the end, because building it appends to
        // data_.nodes and a reference into a growing container can go stale.
        Node node;
        node.resource = scope.resource;
        if (value->is_boolean()) {
            node.is_bool = true;
            node.bool_value = value->get<bool>();
            data_.nodes[id] = std::move(node);
            return {};
        }
        // Subschemas are checked before they are queued, so this test is for the root and for the
        // targets of references, which are queued without one.
        if (!value->is_object())
            return fail(fmt::format("the schema at '{}' is neither an object nor a boolean", where(id)));
        NodeBuilder b{*this, id, location, *value, scope, info, node};
        if (auto ok = b.build(); !ok) return ok;
        data_.nodes[id] = std::move(node);
        return {};
    }

    // Fills one node from one schema object. It borrows its inputs from compile_node's frame and
    // must not outlive that call. Schemas it meets are queued through child or reference and not
    // compiled in place, so build does not recurse into them.
    struct NodeBuilder {
        Compiler& c;
        NodeId id;
        const Location& location;
        const json& value;
        const LocationScope& scope;
        const DocumentInfo& info;
        Node& node;
        std::uint32_t keywords = 0;

        // The outcome is a failed Result<void>; methods with another result type take its error
        // and wrap it again in std::unexpected.
        Result<void> problem(std::string_view keyword, std::string_view what) const {
            return fail(fmt::format("`{}` at '{}' {}", keyword, c.where(id), what));
        }

        // Looks a keyword up and counts it if present. The count goes into the node's weight, so a
        // keyword looked up twice would be counted twice.
        const json* find(std::string_view keyword) {
            auto it = value.find(keyword);
            if (it == value.end()) return nullptr;
            ++keywords;
            return &*it;
        }

        // Appends the tokens to this schema's own pointer: child({"properties", "a"}) in the
        // schema at #/items gives #/items/properties/a. The tokens must follow the real path in
        // the document, since compile_node later finds the value by it.
        NodeId child(std::initializer_list<std::string_view> tokens) {
            Location at = location;
            for (auto token : tokens) append_pointer_token(at.pointer, token);
            return c.node_for(at);
        }

        // An absent keyword is no error and gives kNoNode, so callers can store the result without
        // asking whether the keyword was there.
        Result<NodeId> schema_at(std::string_view keyword) {
            const json* v = find(keyword);
            if (v == nullptr) return kNoNode;
            if (!v->is_object() && !v->is_boolean()) return std::unexpected(problem(keyword, "must be a schema").error());
            return child({keyword});
        }

        // Adds one node per element in array order, with the index as pointer token. An absent
        // keyword leaves `out` as it was, and so does an empty array when `non_empty` is false.
        Result<void> schema_array(std::string_view keyword, std::vector<NodeId>& out, bool non_empty) {
            const json* v = find(keyword);
            if (v == nullptr) return {};
            if (!v->is_array() || (non_empty && v->empty()))
                return problem(keyword, non_empty ? "must be a non-empty array of schemas" : "must be an array of schemas");
            for (std::size_t i = 0; i < v->size(); ++i) {
                const json& item = (*v)[i];
                if (!item.is_object() && !item.is_boolean()) return problem(keyword, "must hold schemas only");
                out.push_back(child({keyword, std::to_string(i)}));
            }
            return {};
        }

        Result<void> schema_map(std::string_view keyword, std::vector<NamedSchema>& out) {
            const json* v = find(keyword);
            if (v == nullptr) return {};
            if (!v->is_object()) return problem(keyword, "must be an object of schemas");
            // nlohmann::json keeps object members sorted by name, so `out` is in byte order, the
            // order in which violations are promised.
            for (const auto& [name, item] : v->items()) {
                if (!item.is_object() && !item.is_boolean()) return problem(keyword, "must hold schemas only");
                out.push_back({name, child({keyword, name})});
            }
            return {};
        }

        // Gives null for an absent keyword, otherwise a pointer to the number inside the schema
        // document. Keeping the JSON number avoids rounding: 9007199254740993 turned into a double
        // would become 9007199254740992.
        Result<const json*> number(std::string_view keyword, bool positive = false) {
            const json* v = find(keyword);
            if (v == nullptr) return nullptr;
            if (!v->is_number()) return std::unexpected(problem(keyword, "must be a number").error());
            // The negated comparison refuses NaN too, which a test for `<= 0` would let through.
            if (positive && !(v->get<double>() > 0))
                return std::unexpected(problem(keyword, "must be greater than 0").error());
            return v;
        }

        // Accepts a whole number however it is written: 3 and 3.0 both give 3, while -1, 2.5 and
        // the string "3" are errors. An absent keyword gives an empty optional, which differs from
        // a limit of 0.
        Result<std::optional<std::uint64_t>> count(std::string_view keyword) {
            const json* v = find(keyword);
            if (v == nullptr) return std::nullopt;
            if (v->is_number_unsigned()) return v->get<std::uint64_t>();
            // The parser stores non-negative integers as unsigned, but a value built in code may
            // hold them as signed.
            if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
            if (v->is_number_float()) {
                const double d = v->get<double>();
                // The upper bound keeps the cast defined: std::uint64_t ends near 1.8447e19, and
                // converting a larger double is undefined behaviour. A limit of 1e30 therefore
                // ends in the error below.
                if (d >= 0 && d < 1.8e19 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
            }
            return std::unexpected(problem(keyword, "must be a non-negative integer").error());
        }

        // Takes the list itself instead of looking it up, because in dependentRequired and
        // dependencies it sits one level down, under a property name. Order and duplicates are
        // kept.
        Result<std::vector<std::string>> names(std::string_view keyword, const json& v) {
            std::vector<std::string> out;
            if (!v.is_array()) return std::unexpected(problem(keyword, "must be an array of strings").error());
            for (const auto& item : v) {
                if (!item.is_string()) return std::unexpected(problem(keyword, "must be an array of strings").error());
                out.push_back(item.get<std::string>());
            }
            return out;
        }

        Result<Pattern> pattern(std::string_view keyword, const std::string& source) {
            // Keyed by the source text, so a pattern used in a hundred places is compiled once,
            // shared by its nodes and charged to the budget once.
            auto cached = c.patterns_.find(source);
            if (cached != c.patterns_.end()) return Pattern{source, cached->second};
            RE2::Options options;
            // RE2 would otherwise log a bad pattern by itself; here the caller gets it as an
            // error.
            options.set_log_errors(false);
            auto re = std::make_shared<const RE2>(re2_pattern(source), options);
            if (!re->ok())
                return std::unexpected(
                    problem(keyword, fmt::format("holds '{}', which is not a supported regular expression: {}", source,
                                                 re->error()))
                        .error());
            // RE2 gives -1 as the size when it has no program, and the clamp keeps that from
            // wrapping to a huge unsigned number. The sum runs over the whole schema, and a total
            // of exactly the budget still passes.
            c.pattern_instructions_ += static_cast<std::size_t>(std::max(re->ProgramSize(), 0));
            if (c.pattern_instructions_ > kJsonSchemaPatternBudget)
                return std::unexpected(
                    problem(keyword, fmt::format("holds '{}', which takes the schema's patterns past {} compiled "
                                                 "instructions altogether",
                                                 source, kJsonSchemaPatternBudget))
                        .error());
            c.patterns_.emplace(source, re);
            return Pattern{source, std::move(re)};
        }

        // Resolves a reference against the base URI in force at this schema and returns the
        // target's node index, queueing the target if it is new. `absolute` may be null; otherwise
        // it receives the resolved URI, and only on success.
        Result<NodeId> reference(std::string_view keyword, const json& v, std::string* absolute) {
            if (!v.is_string()) return std::unexpected(problem(keyword, "must be a string").error());
            std::string uri = resolve_uri(scope.base, v.get_ref<const std::string&>());
            auto target = c.registry_.resolve(uri, info.dialect);
            if (!target) return std::unexpected(problem(keyword, "cannot be resolved: " + target.error().message).error());
            if (absolute) *absolute = uri;
            return c.node_for(*target);
        }

        Result<void> build() {
            const bool draft7 = info.dialect == Dialect::draft7;
            if (const json* ref = find("$ref")) {
                auto target = reference("$ref", *ref, nullptr);
                if (!target) return fail(target.error());
                node.ref = *target;
                // Draft 7 ignores every keyword beside a reference.
                if (draft7) {
                    node.weight = 1;
                    return {};
                }
            }
            if (!draft7) {
                if (const json* dyn = find("$dynamicRef")) {
                    std::string uri;
                    auto target = reference("$dynamicRef", *dyn, &uri);
                    if (!target) return fail(target.error());
                    node.dynamic_ref = *target;
                    auto fragment = split_fragment(uri).second;
                    // Until here the reference is resolved like a plain $ref. It gets a dynamic
                    // anchor only if its fragment is a name and the target itself declares that
                    // name: "#node" can qualify, while "#/$defs/node" is a pointer and cannot.
                    if (!fragment.empty() && fragment.front() != '/') {
                        auto target_location = c.locations_[*target];
                        const json* at = c.registry_.value_at(target_location);
                        if (at && at->is_object()) {
                            auto anchor = at->find("$dynamicAnchor");
                            if (anchor != at->end() && anchor->is_string() && *anchor == fragment) {
                                node.dynamic_anchor = fragment;
                                // Makes run record the anchors of this name in the other resources
                                // too, since the one that applies is known only while a value is
                                // checked.
                                c.dynamic_names_.insert(fragment);
                            }
                        }
                    }
                }
            }
            // Keywords of a vocabulary the document does not use are passed over: they are neither
            // checked for their form nor counted in the weight.
            if (info.vocabularies.validation)
                if (auto ok = validation(draft7); !ok) return ok;
            // Read whatever the vocabularies say. The name is kept in any case, the format to
            // check against only when the options ask for assertion.
            if (const json* f = find("format")) {
                if (!f->is_string()) return problem("format", "must be a string");
                node.format_name = f->get<std::string>();
                if (c.options_.format_assertion) node.format = format_named(node.format_name);
            }
            if (info.vocabularies.applicator)
                if (auto ok = applicators(draft7); !ok) return ok;
            if (!draft7 && info.vocabularies.unevaluated) {
                auto ui = schema_at("unevaluatedItems");
                if (!ui) return fail(ui.error());
                node.unevaluated_items = *ui;
                auto up = schema_at("unevaluatedProperties");
                if (!up) return fail(up.error());
                node.unevaluated_properties = *up;
            }
            // With the validation vocabulary on, {"type":"string","maxLength":5} weighs 3; an
            // empty schema weighs 1.
            node.weight = 1 + keywords;
            return {};
        }

        // Reads the keywords that hold no subschemas, so nothing is queued here. A malformed
        // keyword fails the whole compilation instead of being ignored.
        Result<void> validation(bool draft7) {
            if (const json* t = find("type")) {
                // Each name adds its bit: ["string","null"] ends as kTypeString | kTypeNull, and a
                // repeated name changes nothing.
                auto add = [&](const json& name) -> Result<void> {
                    std::optional<std::uint8_t> bit = name.is_string() ? type_bit(name.get_ref<const std::string&>()) : std::nullopt;
                    if (!bit) return problem("type", "names a type JSON Schema does not have");
                    node.types |= *bit;
                    return {};
                };
                if (t->is_array()) {
                    for (const auto& name : *t)
                        if (auto ok = add(name); !ok) return ok;
                    // An empty list accepts no type at all.
                    if (t->empty()) node.types = 0x80;
                } else if (auto ok = add(*t); !ok) {
                    return ok;
                }
            }
            if (const json* e = find("enum")) {
                if (!e->is_array()) return problem("enum", "must be an array");
                // The node points at the list inside the schema document, which must therefore
                // stay in place as long as the compiled schema is used. The set built next covers
                // string entries alone: for ["a", 1, "a"] it holds just "a", and the 1 is found
                // only through the list.
                node.enum_values = e;
                auto texts = std::make_shared<std::unordered_set<std::string>>();
                for (const auto& entry : *e)
                    if (entry.is_string()) texts->insert(entry.get<std::string>());
                node.enum_texts = std::move(texts);
            }
            // The pointer tells `const: null` from no `const` at all: the first points at a JSON
            // null, the second leaves the field untouched.
            if (const json* k = find("const")) node.const_value = k;
            auto read_number = [&](std::string_view keyword, const json*& out, bool positive) -> Result<void> {
                auto v = number(keyword, positive);
                if (!v) return fail(v.error());
                out = *v;
                return {};
            };
            if (auto ok = read_number("multipleOf", node.multiple_of, true); !ok) return ok;
            if (auto ok = read_number("maximum", node.maximum, false); !ok) return ok;
            if (auto ok = read_number("exclusiveMaximum", node.exclusive_maximum, false); !ok) return ok;
            if (auto ok = read_number("minimum", node.minimum, false); !ok) return ok;
            if (auto ok = read_number("exclusiveMinimum", node.exclusive_minimum, false); !ok) return ok;
            auto read_count = [&](std::string_view keyword, std::optional<std::uint64_t>& out) -> Result<void> {
                auto v = count(keyword);
                if (!v) return fail(v.error());
                out = *v;
                return {};
            };
            if (auto ok = read_count("maxLength", node.max_length); !ok) return ok;
            if (auto ok = read_count("minLength", node.min_length); !ok) return ok;
            if (const json* p = find("pattern")) {
                if (!p->is_string()) return problem("pattern", "must be a string");
                auto compiled = pattern("pattern", p->get<std::string>());
                if (!compiled) return fail(compiled.error());
                node.pattern = std::move(*compiled);
            }
            if (auto ok = read_count("maxItems", node.max_items); !ok) return ok;
            if (auto ok = read_count("minItems", node.min_items); !ok) return ok;
            if (const json* u = find("uniqueItems")) {
                if (!u->is_boolean()) return problem("uniqueItems", "must be a boolean");
                node.unique_items = u->get<bool>();
            }
            // Draft 7 does not have these two, so there they are passed over even when their
            // values are malformed.
            if (!draft7) {
                if (auto ok = read_count("maxContains", node.max_contains); !ok) return ok;
                if (auto ok = read_count("minContains", node.min_contains); !ok) return ok;
            }
            if (auto ok = read_count("maxProperties", node.max_properties); !ok) return ok;
            if (auto ok = read_count("minProperties", node.min_properties); !ok) return ok;
            if (const json* r = find("required")) {
                auto list = names("required", *r);
                if (!list) return fail(list.error());
                node.required = std::move(*list);
            }
            if (!draft7) {
                if (const json* d = find("dependentRequired")) {
                    if (!d->is_object()) return problem("dependentRequired", "must be an object of string arrays");
                    for (const auto& [name, list] : d->items()) {
                        auto read = names("dependentRequired", list);
                        if (!read) return fail(read.error());
                        node.dependent_required.push_back({name, std::move(*read)});
                    }
                }
            }
            return {};
        }

        // Reads the keywords that hold subschemas and queues each of those. Where the drafts spell
        // the same idea differently, both end up in the same node fields.
        Result<void> applicators(bool draft7) {
            if (!draft7) {
                if (auto ok = schema_array("prefixItems", node.prefix_items, true); !ok) return ok;
                auto items = schema_at("items");
                if (!items) return fail(items.error());
                node.items = *items;
            } else if (const json* items = value.contains("items") ? &value.at("items") : nullptr) {
                // The condition above uses contains and not find, because schema_array or
                // schema_at looks `items` up again and would count it twice. The array form is
                // what 2020-12 calls prefixItems. additionalItems has a meaning only beside that
                // form, so next to a single schema it is not read.
                if (items->is_array()) {
                    if (auto ok = schema_array("items", node.prefix_items, false); !ok) return ok;
                    auto additional = schema_at("additionalItems");
                    if (!additional) return fail(additional.error());
                    node.additional_items = *additional;
                } else {
                    auto single = schema_at("items");
                    if (!single) return fail(single.error());
                    node.items = *single;
                }
            }
            auto contains = schema_at("contains");
            if (!contains) return fail(contains.error());
            node.contains = *contains;
            if (auto ok = schema_map("properties", node.properties); !ok) return ok;
            if (const json* pp = find("patternProperties")) {
                if (!pp->is_object()) return problem("patternProperties", "must be an object of schemas");
                // schema_map does not fit here: the member name is a pattern to compile as well as
                // a pointer token.
                for (const auto& [source, item] : pp->items()) {
                    if (!item.is_object() && !item.is_boolean())
                        return problem("patternProperties", "must hold schemas only");
                    auto compiled = pattern("patternProperties", source);
                    if (!compiled) return fail(compiled.error());
                    node.pattern_properties.push_back({std::move(*compiled), child({"patternProperties", source})});
                }
            }
            auto additional = schema_at("additionalProperties");
            if (!additional) return fail(additional.error());
            node.additional_properties = *additional;
            if (!draft7) {
                if (auto ok = schema_map("dependentSchemas", node.dependent_schemas); !ok) return ok;
            } else if (const json* deps = find("dependencies")) {
                if (!deps->is_object()) return problem("dependencies", "must be an object");
                // Entries are split by shape into the two lists 2020-12 has separate keywords for.
                // {"a":["b"],"c":{"minProperties":2}} gives a required entry from a to b and a
                // schema entry for c.
                for (const auto& [name, item] : deps->items()) {
                    if (item.is_array()) {
                        auto read = names("dependencies", item);
                        if (!read) return fail(read.error());
                        node.dependent_required.push_back({name, std::move(*read)});
                    } else if (item.is_object() || item.is_boolean()) {
                        node.dependent_schemas.push_back({name, child({"dependencies", name})});
                    } else {
                        return problem("dependencies", "must hold schemas or arrays of strings");
                    }
                }
            }
            auto names_schema = schema_at("propertyNames");
            if (!names_schema) return fail(names_schema.error());
            node.property_names = *names_schema;
            if (auto ok = schema_array("allOf", node.all_of, true); !ok) return ok;
            if (auto ok = schema_array("anyOf", node.any_of, true); !ok) return ok;
            if (auto ok = schema_array("oneOf", node.one_of, true); !ok) return ok;
            // An absent keyword leaves kNoNode in its field. `then` and `else` are compiled even
            // without an `if`, so a malformed one is still reported.
            for (auto [keyword, out] : {std::pair<std::string_view, NodeId*>{"not", &node.not_schema},
                                        {"if", &node.if_schema},
                                        {"then", &node.then_schema},
                                        {"else", &node.else_schema}}) {
                auto s = schema_at(keyword);
                if (!s) return fail(s.error());
                *out = *s;
            }
            return {};
        }
    };

    // Applications that stay on the same instance value.
    void same_place_edges(NodeId id, std::vector<NodeId>& out) const {
        // Items, contains, properties, propertyNames and the like are left out: they move on to a
        // part of the value or to a member name, so recursion through them ends where the value
        // does.
        const Node& n = data_.nodes[id];
        out.clear();
        auto add = [&](NodeId to) {
            if (to != kNoNode) out.push_back(to);
        };
        add(n.ref);
        add(n.dynamic_ref);
        // Which resource's anchor a dynamic reference lands on depends on the path a check has
        // taken, so the anchors of this name in all resources count as possible targets.
        if (!n.dynamic_anchor.empty())
            for (const auto& resource : data_.resources)
                if (auto it = resource.dynamic_anchors.find(n.dynamic_anchor); it != resource.dynamic_anchors.end())
                    add(it->second);
        for (NodeId s : n.all_of) add(s);
        for (NodeId s : n.any_of) add(s);
        for (NodeId s : n.one_of) add(s);
        add(n.not_schema);
        add(n.if_schema);
        add(n.then_schema);
        add(n.else_schema);
        for (const auto& d : n.dependent_schemas) add(d.node);
    }

    // Every node was compiled because it is reachable from the root or is a
    // dynamic anchor a reference may reach, so a cycle among same-place
    // applications anywhere would loop without end.
    Result<void> refuse_cycles() const {
        // A depth-first search with a stack of its own, so a long chain of references cannot
        // exhaust the call stack. A node is in state 1 exactly while its entry is on that stack,
        // and an edge to such a node closes a cycle.
        const std::size_t count = data_.nodes.size();
        std::vector<std::uint8_t> state(count, 0);  // 0 new, 1 on the path, 2 done
        std::vector<std::pair<NodeId, std::vector<NodeId>>> stack;
        std::vector<NodeId> edges;
        for (NodeId start = 0; start < count; ++start) {
            if (state[start] != 0) continue;
            same_place_edges(start, edges);
            // The stack entry gets its own copy of the edges, because the buffer is refilled for
            // the next node.
            stack.emplace_back(start, edges);
            state[start] = 1;
            while (!stack.empty()) {
                // These names refer into the stack's last entry, and the emplace_back below may
                // move it. That is why `to` is a copy and neither name is used after the push.
                auto& [at, next] = stack.back();
                if (next.empty()) {
                    state[at] = 2;
                    stack.pop_back();
                    continue;
                }
                NodeId to = next.back();
                next.pop_back();
                // Only the cycle is printed, not the way into it. If the root refers to #/$defs/a,
                // a to b and b back to a, the root's frame is skipped and the text reads #/$defs/a
                // -> #/$defs/b -> #/$defs/a.
                if (state[to] == 1) {
                    std::string chain;
                    bool in_cycle = false;
                    for (const auto& frame : stack) {
                        if (frame.first == to) in_cycle = true;
                        if (in_cycle) chain += where(frame.first) + " -> ";
                    }
                    chain += where(to);
                    return fail("the schema refers to itself without descending into the value: " + chain);
                }
                // Two allOf branches may share one definition. Reaching it again when it is done
                // is no cycle, and not walking it again keeps the search from multiplying.
                if (state[to] == 2) continue;
                state[to] = 1;
                same_place_edges(to, edges);
                stack.emplace_back(to, edges);
            }
        }
        return {};
    }

    CompiledSchemaData& data_;
    const JsonSchemaOptions& options_;
    SchemaRegistry registry_;
    // ids_ and locations_ are inverse to each other: location to index here, index to location in
    // the vector. node_for alone adds to them, always both together.
    std::map<Location, NodeId> ids_;
    std::vector<Location> locations_;
    // Nodes that have an index but no content yet; the latest added is compiled first.
    std::vector<std::pair<NodeId, Location>> pending_;
    // Names some $dynamicRef may look for during a check. It can grow while nodes are compiled,
    // which is why run looks at the anchor sites again after each round.
    std::set<std::string, std::less<>> dynamic_names_;
    // Keyed by the text as the schema writes it, before re2_pattern is applied.
    std::map<std::string, std::shared_ptr<const RE2>, std::less<>> patterns_;
    // Summed over distinct patterns, as a cache hit returns before the addition.
    std::size_t pattern_instructions_ = 0;
};

}  // namespace compile_impl
}  // namespace jsonschema

Result<std::shared_ptr<const CompiledSchema>> compile_json_schema(const nlohmann::json& schema,
                                                                 const JsonSchemaOptions& options) {
    auto data = std::make_unique<CompiledSchemaData>();
    data->format_assertion = options.format_assertion;
    data->work_budget = options.work_budget;
    jsonschema::compile_impl::Compiler compiler(*data, options);
    if (auto ok = compiler.run(schema); !ok) return fail(ok.error());
    // Only the pointer moves, so the compiled data keeps its address; the compiler still refers to
    // it but is not used again. On the error path above, `data` is destroyed with whatever was
    // built, so a caller never receives a half-compiled schema.
    return std::make_shared<const CompiledSchema>(std::move(data));
}

}  // namespace kelm::core
