// Checking a value against a compiled schema: a depth-first walk that
// reports violations as it meets them (or, inside anyOf, oneOf, not, if and
// contains, only tells whether a subschema holds), records which members
// and items were evaluated where unevaluated keywords need it, and ends
// with one violation when the depth bound or the work budget is reached.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/json_schema.hpp"
#include "core/json_schema_formats.hpp"
#include "core/json_schema_keywords.hpp"
#include "core/json_schema_node.hpp"
#include "core/json_schema_uri.hpp"

namespace kelm::core {
namespace jsonschema {
namespace evaluate_impl {

using nlohmann::json;

// Members and items of one value that some schema application evaluated.
// Sets, since `unevaluatedProperties` and `unevaluatedItems` ask about every
// member or item, and a pattern or `contains` may have matched all of them.
struct Evaluated {
    // Once this is set, each property counts as evaluated and the names below no longer matter.
    bool all_properties = false;
    // Views into the keys of the value under check, not copies, so that value must outlive the set
    // and stay unchanged during the walk.
    std::unordered_set<std::string_view> properties;
    bool all_items = false;
    // Length of the evaluated run at the front of the array: with 2 here, items 0 and 1 are
    // evaluated. Scattered items that `contains` matched go to item_indices instead.
    std::size_t items = 0;
    std::unordered_set<std::size_t> item_indices;

    // A union, so merging the same set twice changes nothing. Front runs combine by maximum, not
    // by sum: 2 and 3 give 3, since both start at item 0.
    void merge(const Evaluated& other) {
        all_properties = all_properties || other.all_properties;
        properties.insert(other.properties.begin(), other.properties.end());
        all_items = all_items || other.all_items;
        items = std::max(items, other.items);
        item_indices.insert(other.item_indices.begin(), other.item_indices.end());
    }
    bool has_property(std::string_view name) const { return all_properties || properties.contains(name); }
    bool has_item(std::size_t index) const { return all_items || index < items || item_indices.contains(index); }
};

// One step from the root value down to the current one. A null key marks an array step that uses
// index; otherwise key points at a string owned elsewhere, which must live until the step is
// popped.
struct PathStep {
    const std::string* key = nullptr;
    std::size_t index = 0;
};

// State for one check of one value. eval enters a schema node, keywords applies what the node
// holds, and the helpers call eval again for subschemas. The work count, the stop flag and the
// abort message are never reset, so each check needs a fresh object.
class Evaluation {
public:
    // Keeps a reference and a pointer, so both targets must outlive the object. A null sink asks
    // for the verdict only and makes give_up true at the first failure.
    Evaluation(const CompiledSchemaData& data, const std::function<bool(SchemaViolation&&)>* sink)
        : d_(data), sink_(sink) {}

    bool run(const json& value) {
        const bool ok = eval(d_.root, value, nullptr);
        // A check that ran out of depth or budget counts as failed, whatever eval returned. The
        // message goes straight to the sink with the empty pointer, because report sends nothing
        // once stopped() holds.
        if (!abort_message_.empty()) {
            if (sink_ && !sink_stopped_) (*sink_)(SchemaViolation{"", abort_message_});
            return false;
        }
        return ok;
    }

private:
    // Both conditions are final: from then on eval returns false at once and the walk unwinds.
    // Such a false says nothing about the value, which is why combinations tests stopped() after
    // its quiet subschemas.
    bool stopped() const { return sink_stopped_ || !abort_message_.empty(); }
    // After a failed keyword: whether the rest of the schema object matters.
    bool give_up() const { return quiet_ > 0 || sink_ == nullptr || stopped(); }

    void abort(std::string message) {
        if (abort_message_.empty()) abort_message_ = std::move(message);
    }

    // Counts work done inside one keyword; false once the budget is spent.
    bool spend(std::size_t units) {
        // The budget may be used up exactly: with a budget of 10 the tenth unit passes and the
        // eleventh aborts.
        work_ += units;
        if (work_ <= d_.work_budget) return true;
        abort(fmt::format("the check was stopped: it needs more than {} keyword applications", d_.work_budget));
        return false;
    }

    // Sends one violation for the current path, unless the walk is quiet, has no sink or has
    // stopped. make runs only when something is sent, so quiet branches do not pay for building
    // text. The result is false in every case, so a caller can return it as its own verdict.
    template <class MakeMessage>
    bool report(MakeMessage&& make) {
        if (quiet_ > 0 || sink_ == nullptr || stopped()) return false;
        SchemaViolation v{pointer(), make()};
        if (!(*sink_)(std::move(v))) sink_stopped_ = true;
        return false;
    }

    // Built only when a violation is sent; the walk itself just keeps the steps. An empty path
    // gives the empty string, and an array step with index 2 adds /2.
    std::string pointer() const {
        std::string out;
        for (const auto& step : path_) {
            if (step.key)
                append_pointer_token(out, *step.key);
            else
                out += "/" + std::to_string(step.index);
        }
        return out;
    }

    // Pops the step on each way out of the scope, early returns included. It must be created right
    // after the push, since it removes whatever step is last.
    struct PathGuard {
        std::vector<PathStep>& path;
        ~PathGuard() { path.pop_back(); }
    };

    // What is evaluated inside an item belongs to that item and not to the array around it, so
    // null is passed and the caller records the index itself. eval_member treats keys the same
    // way.
    bool eval_item(NodeId node, const json& item, std::size_t index) {
        path_.push_back({nullptr, index});
        PathGuard guard{path_};
        return eval(node, item, nullptr);
    }
    bool eval_member(NodeId node, const json& member, const std::string& key) {
        path_.push_back({&key, 0});
        PathGuard guard{path_};
        return eval(node, member, nullptr);
    }

    // A subschema that only has to tell whether it holds.
    bool holds(NodeId node, const json& value, Evaluated* evaluated) {
        // A counter and not a flag, since a `not` may lie inside an `anyOf`: leaving the inner one
        // must not switch reporting back on. Quiet mode also makes give_up true, so the subschema
        // ends at its first failure. Work and depth still count.
        ++quiet_;
        const bool ok = eval(node, value, evaluated);
        --quiet_;
        return ok;
    }

    // Applies one node to one value. If evaluated is not null, it receives the members and items
    // that this node evaluated. The node's weight is charged before it is applied, and the scope
    // and depth changes are undone before the return, so the caller finds both as it left them.
    bool eval(NodeId id, const json& value, Evaluated* evaluated) {
        if (stopped()) return false;
        const Node& n = d_.nodes[id];
        work_ += n.weight;
        if (work_ > d_.work_budget) {
            abort(fmt::format("the check was stopped: it needs more than {} keyword applications", d_.work_budget));
            return false;
        }
        if (n.is_bool) {
            if (n.bool_value) return true;
            return report([] { return std::string("no value is allowed here"); });
        }
        // Depth counts nested schema applications, not the nesting of the value: a reference that
        // leads back to itself on the same value adds a level each time and is cut off here,
        // unless the budget ends it sooner. Boolean schemas have returned above, as they go no
        // deeper.
        if (depth_ >= kJsonSchemaMaxDepth) {
            abort(fmt::format("the check was stopped: the schema applies more than {} levels deep",
                              kJsonSchemaMaxDepth));
            return false;
        }
        ++depth_;
        // scope_ lists the schema resources entered, outermost first, for dynamic_target. A node
        // in the same resource as the last entry adds nothing, and the flag makes sure that only
        // an entry pushed here is popped.
        const bool enters = scope_.empty() || scope_.back() != n.resource;
        if (enters) scope_.push_back(n.resource);
        Evaluated local;
        Evaluated* here = evaluated;
        // An unevaluated keyword may see only what its own schema object evaluated, not what the
        // caller's set already holds from elsewhere, so such a node collects into a fresh set.
        const bool own_annotations =
            d_.tracks_annotations && (n.unevaluated_items != kNoNode || n.unevaluated_properties != kNoNode);
        if (own_annotations) here = &local;
        const bool ok = keywords(n, value, here);
        // Merged even if keywords failed. The quiet callers that want annotations pass a separate
        // set for each branch and drop it when the branch does not hold.
        if (own_annotations && evaluated) evaluated->merge(local);
        if (enters) scope_.pop_back();
        --depth_;
        return ok;
    }

    // The unevaluated keywords come last because they read ev, which the keywords before them
    // fill. A failure alone does not end the method: failed() records it and returns true only
    // when more violations are of no use, so a collecting run goes on and still returns false at
    // the end.
    bool keywords(const Node& n, const json& value, Evaluated* ev) {
        bool ok = true;
        auto failed = [&] {
            ok = false;
            return give_up();
        };
        if (n.ref != kNoNode && !eval(n.ref, value, ev) && failed()) return false;
        if (n.dynamic_ref != kNoNode && !eval(dynamic_target(n), value, ev) && failed()) return false;

        // types is a bit set in which zero means no type restriction. One bit in common with the
        // value is enough to pass.
        if (n.types != 0 && (value_types(value) & n.types) == 0) {
            report([&] {
                return fmt::format("{} is not of type {}", describe_value(value), type_names(n.types & 0x7F));
            });
            if (failed()) return false;
        }
        if (n.enum_values) {
            const auto& values = *n.enum_values;
            // Any other value is compared entry by entry, which counts as work.
            const auto equal = [&](const json& e) { return schema_equal(e, value); };
            // A string is looked up in enum_texts without extra work. Other values first pay one
            // unit per entry; if that exhausts the budget, listed is false without any comparison,
            // hence the test of stopped() before the report.
            const bool listed = value.is_string() ? n.enum_texts->contains(value.get_ref<const std::string&>())
                                                  : spend(values.size()) &&
                                                        std::any_of(values.begin(), values.end(), equal);
            if (stopped()) return false;
            if (!listed) {
                report([&] {
                    return fmt::format("{} is not one of {}", describe_value(value), describe_value(values));
                });
                if (failed()) return false;
            }
        }
        if (n.const_value && !schema_equal(*n.const_value, value)) {
            report([&] { return fmt::format("{} is not {}", describe_value(value), describe_value(*n.const_value)); });
            if (failed()) return false;
        }
        if (value.is_number() && !numbers(n, value) && failed()) return false;
        if (value.is_string() && !strings(n, value) && failed()) return false;
        if (value.is_array() && !arrays(n, value, ev) && failed()) return false;
        if (value.is_object() && !objects(n, value, ev) && failed()) return false;
        if (!combinations(n, value, ev) && failed()) return false;

        // ev is dereferenced here, which relies on tracks_annotations being set for schemas with
        // unevaluated keywords: only then does eval pass its local set.
        if (n.unevaluated_items != kNoNode && value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (ev->has_item(i)) continue;
                if (!eval_item(n.unevaluated_items, value[i], i) && failed()) return false;
            }
            // Set even if some items failed, so an enclosing `unevaluatedItems` does not check
            // them a second time.
            ev->all_items = true;
        }
        if (n.unevaluated_properties != kNoNode && value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                if (ev->has_property(key)) continue;
                // A plain false schema is answered without eval so that the message can name the
                // property; eval would only say that no value is allowed.
                const bool member_ok = d_.nodes[n.unevaluated_properties].is_bool &&
                                               !d_.nodes[n.unevaluated_properties].bool_value
                                           ? not_allowed(key, "unevaluated")
                                           : eval_member(n.unevaluated_properties, member, key);
                if (!member_ok && failed()) return false;
            }
            ev->all_properties = true;
        }
        return ok;
    }

    // Picks the target by the path of the walk: the outermost resource in scope_ that has the
    // anchor wins, so an outer schema can override an inner one. If scope_ is [0, 2] and both have
    // it, the node of resource 0 is taken. Without an anchor name or a match, the target stored in
    // the node stands.
    NodeId dynamic_target(const Node& n) const {
        if (n.dynamic_anchor.empty()) return n.dynamic_ref;
        for (std::uint32_t resource : scope_) {
            const auto& anchors = d_.resources[resource].dynamic_anchors;
            if (auto it = anchors.find(n.dynamic_anchor); it != anchors.end()) return it->second;
        }
        return n.dynamic_ref;
    }

    bool not_allowed(const std::string& key, std::string_view kind) {
        path_.push_back({&key, 0});
        PathGuard guard{path_};
        // Charged by hand, since this path goes around eval, where a node's weight is added.
        work_ += 1;
        return report([&] { return fmt::format("{} property {} is not allowed", kind, describe_value(json(key))); });
    }

    bool numbers(const Node& n, const json& value) {
        bool ok = true;
        // compare_numbers is read by sign: negative if the value lies below the bound, zero if
        // equal, positive if above. So maximum accepts zero and exclusive_maximum does not. A null
        // bound means that the keyword is absent.
        auto check = [&](const json* bound, auto passes, std::string_view words) {
            if (!ok && give_up()) return;
            if (bound == nullptr || passes(compare_numbers(value, *bound))) return;
            ok = false;
            report([&] { return fmt::format("{} {} {}", describe_value(value), words, describe_value(*bound)); });
        };
        if (n.multiple_of && !is_multiple_of(value, *n.multiple_of)) {
            ok = false;
            report([&] {
                return fmt::format("{} is not a multiple of {}", describe_value(value), describe_value(*n.multiple_of));
            });
        }
        check(n.maximum, [](int c) { return c <= 0; }, "is greater than the maximum of");
        check(n.exclusive_maximum, [](int c) { return c < 0; }, "is greater than or equal to the maximum of");
        check(n.minimum, [](int c) { return c >= 0; }, "is less than the minimum of");
        check(n.exclusive_minimum, [](int c) { return c > 0; }, "is less than or equal to the minimum of");
        return ok;
    }

    bool strings(const Node& n, const json& value) {
        const auto& text = value.get_ref<const std::string&>();
        bool ok = true;
        if (n.max_length || n.min_length) {
            const std::size_t length = code_points(text);
            if (n.max_length && length > *n.max_length) {
                ok = false;
                report([&] { return fmt::format("{} is longer than {} characters", describe_value(value), *n.max_length); });
                if (give_up()) return false;
            }
            if (n.min_length && length < *n.min_length) {
                ok = false;
                report([&] { return fmt::format("{} is shorter than {} characters", describe_value(value), *n.min_length); });
                if (give_up()) return false;
            }
        }
        // PartialMatch searches anywhere in the text: the pattern b accepts "abc". A schema that
        // means the whole string has to anchor its pattern.
        if (n.pattern && !RE2::PartialMatch(text, *n.pattern->re)) {
            ok = false;
            report([&] {
                return fmt::format("{} does not match the pattern {}", describe_value(value),
                                   describe_value(json(n.pattern->source)));
            });
            if (give_up()) return false;
        }
        if (n.format != Format::none && !format_holds(n.format, text)) {
            ok = false;
            report([&] { return fmt::format("{} is not a valid \"{}\"", describe_value(value), n.format_name); });
        }
        return ok;
    }

    bool arrays(const Node& n, const json& value, Evaluated* ev) {
        bool ok = true;
        auto failed = [&] {
            ok = false;
            return give_up();
        };
        const std::size_t size = value.size();
        if (n.max_items && size > *n.max_items) {
            report([&] { return fmt::format("the array has more than {} items", *n.max_items); });
            if (failed()) return false;
        }
        if (n.min_items && size < *n.min_items) {
            report([&] { return fmt::format("the array has fewer than {} items", *n.min_items); });
            if (failed()) return false;
        }
        if (n.unique_items && !unique(value) && failed()) return false;
        const std::size_t prefix = std::min(size, n.prefix_items.size());
        for (std::size_t i = 0; i < prefix; ++i)
            if (!eval_item(n.prefix_items[i], value[i], i) && failed()) return false;
        if (ev) ev->items = std::max(ev->items, prefix);
        const NodeId rest = n.items != kNoNode ? n.items : n.additional_items;
        if (rest != kNoNode) {
            // Starts after the prefix schemas, however many items there are: with 3 schemas and 5
            // items it covers items 3 and 4, and with 2 items it does not run.
            for (std::size_t i = n.prefix_items.size(); i < size; ++i)
                if (!eval_item(rest, value[i], i) && failed()) return false;
            if (ev) ev->all_items = true;
        }
        if (n.contains != kNoNode) {
            // Without `minContains` one match is required; with 0 the keyword cannot fail for too
            // few.
            const std::uint64_t min = n.min_contains.value_or(1);
            std::uint64_t matches = 0;
            for (std::size_t i = 0; i < size; ++i) {
                if (stopped()) return false;
                if (!holds(n.contains, value[i], nullptr)) continue;
                ++matches;
                if (ev) ev->item_indices.insert(i);
                // Ending early is right only if nobody needs all matching indices and there is no
                // maximum to count against.
                if (!ev && !n.max_contains && matches >= min) break;
            }
            if (matches < min) {
                report([&] {
                    return min == 1 ? std::string("the array holds no item that matches the `contains` schema")
                                    : fmt::format("the array holds fewer than {} items that match the `contains` schema", min);
                });
                if (failed()) return false;
            }
            if (n.max_contains && matches > *n.max_contains) {
                report([&] {
                    return fmt::format("the array holds more than {} items that match the `contains` schema",
                                       *n.max_contains);
                });
                if (failed()) return false;
            }
        }
        return ok;
    }

    // Reports one equal pair at most. For scalars it is the first pair in sorted order: [3,1,3,1]
    // sorts to the indices 1, 3, 0, 2, so items 1 and 3 are named although 0 and 2 are equal too.
    // An empty array takes the scalar path and passes.
    bool unique(const json& value) {
        // Scalars sort in the order of JSON Schema's equality, so equal
        // items meet as neighbours; objects and arrays are compared in pairs.
        const bool scalars = std::all_of(value.begin(), value.end(), [](const json& item) {
            return !item.is_object() && !item.is_array();
        });
        if (scalars) {
            std::vector<std::size_t> order(value.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            auto rank = [](const json& v) { return v.is_null() ? 0 : v.is_boolean() ? 1 : v.is_number() ? 2 : 3; };
            auto less = [&](std::size_t a, std::size_t b) {
                const json& x = value[a];
                const json& y = value[b];
                // Kinds are separated first, so the typed comparisons below see two values of the
                // same kind.
                if (rank(x) != rank(y)) return rank(x) < rank(y);
                if (x.is_number()) return compare_numbers(x, y) < 0;
                if (x.is_string()) return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
                if (x.is_boolean()) return x.get<bool>() < y.get<bool>();
                return false;
            };
            std::stable_sort(order.begin(), order.end(), less);
            work_ += order.size();
            for (std::size_t k = 1; k < order.size(); ++k) {
                if (!schema_equal(value[order[k - 1]], value[order[k]])) continue;
                const std::size_t i = std::min(order[k - 1], order[k]);
                const std::size_t j = std::max(order[k - 1], order[k]);
                return report([&] { return fmt::format("the items at {} and {} are equal, but items must be unique", i, j); });
            }
            return true;
        }
        // n items take up to n(n-1)/2 comparisons, 499500 for 1000 items, so each one is charged
        // before it is made.
        for (std::size_t i = 0; i < value.size(); ++i) {
            for (std::size_t j = i + 1; j < value.size(); ++j) {
                if (++work_ > d_.work_budget) {
                    abort(fmt::format("the check was stopped: it needs more than {} keyword applications",
                                      d_.work_budget));
                    return false;
                }
                if (schema_equal(value[i], value[j]))
                    return report([&] { return fmt::format("the items at {} and {} are equal, but items must be unique", i, j); });
            }
        }
        return true;
    }

    bool objects(const Node& n, const json& value, Evaluated* ev) {
        bool ok = true;
        auto failed = [&] {
            ok = false;
            return give_up();
        };
        const std::size_t size = value.size();
        if (n.max_properties && size > *n.max_properties) {
            report([&] { return fmt::format("the object has more than {} properties", *n.max_properties); });
            if (failed()) return false;
        }
        if (n.min_properties && size < *n.min_properties) {
            report([&] { return fmt::format("the object has fewer than {} properties", *n.min_properties); });
            if (failed()) return false;
        }
        for (const auto& name : n.required) {
            if (value.contains(name)) continue;
            report([&] { return fmt::format("{} is a required property", describe_value(json(name))); });
            if (failed()) return false;
        }
        for (const auto& dep : n.dependent_required) {
            if (!value.contains(dep.name)) continue;
            for (const auto& name : dep.names) {
                if (value.contains(name)) continue;
                report([&] {
                    return fmt::format("{} is a required property because {} is present", describe_value(json(name)),
                                       describe_value(json(dep.name)));
                });
                if (failed()) return false;
            }
        }
        for (const auto& prop : n.properties) {
            auto it = value.find(prop.name);
            if (it == value.end()) continue;
            // A declared member counts as evaluated even if its schema then fails, so it is not
            // reported again as unevaluated.
            if (ev) ev->properties.insert(it.key());
            if (!eval_member(prop.node, *it, it.key()) && failed()) return false;
        }
        if (!n.pattern_properties.empty() || n.additional_properties != kNoNode) {
            for (const auto& [key, member] : value.items()) {
                bool matched = false;
                // One unit per pattern for each key, as the searches cost time even when none
                // matches and eval is never reached.
                if (!spend(n.pattern_properties.size())) return false;
                // A key may match several patterns and must satisfy the schema of each. One match
                // is enough to keep it away from additional_properties.
                for (const auto& pp : n.pattern_properties) {
                    if (!RE2::PartialMatch(key, *pp.pattern.re)) continue;
                    matched = true;
                    if (!eval_member(pp.node, member, key) && failed()) return false;
                }
                if (matched) {
                    if (ev) ev->properties.insert(key);
                    continue;
                }
                if (n.additional_properties == kNoNode) continue;
                // Properties are in name order, as the schema's object keeps them.
                const auto at = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                                                 [](const NamedSchema& p, const std::string& k) { return p.name < k; });
                const bool named = at != n.properties.end() && at->name == key;
                // A declared name was checked in the loop over n.properties, so the additional
                // schema gets only keys that neither a name nor a pattern covers.
                if (named) continue;
                const Node& extra = d_.nodes[n.additional_properties];
                const bool member_ok = extra.is_bool && !extra.bool_value
                                           ? not_allowed(key, "additional")
                                           : eval_member(n.additional_properties, member, key);
                if (!member_ok && failed()) return false;
            }
            if (ev && n.additional_properties != kNoNode) ev->all_properties = true;
        }
        for (const auto& dep : n.dependent_schemas) {
            if (!value.contains(dep.name)) continue;
            // The schema applies to the whole object and not to the member that triggers it, so
            // the path stays the same and ev is passed on.
            if (!eval(dep.node, value, ev) && failed()) return false;
        }
        if (n.property_names != kNoNode) {
            for (const auto& [key, member] : value.items()) {
                // The name is tested as a JSON string in quiet mode, and one violation at the
                // member's path stands for whatever failed inside.
                if (holds(n.property_names, json(key), nullptr)) continue;
                if (stopped()) return false;
                path_.push_back({&key, 0});
                PathGuard guard{path_};
                report([&] {
                    return fmt::format("the property name {} does not match the `propertyNames` schema",
                                       describe_value(json(key)));
                });
                if (failed()) return false;
            }
        }
        return ok;
    }

    bool combinations(const Node& n, const json& value, Evaluated* ev) {
        bool ok = true;
        auto failed = [&] {
            ok = false;
            return give_up();
        };
        for (NodeId s : n.all_of)
            if (!eval(s, value, ev) && failed()) return false;
        if (!n.any_of.empty()) {
            bool any = false;
            for (NodeId s : n.any_of) {
                Evaluated branch;
                if (!holds(s, value, ev ? &branch : nullptr)) continue;
                any = true;
                // Without annotations one match settles the matter. With them the other branches
                // still run, since each one that holds adds what it evaluated.
                if (!ev) break;
                ev->merge(branch);
            }
            if (stopped()) return false;
            if (!any) {
                report([&] { return fmt::format("{} matches no schema of `anyOf`", describe_value(value)); });
                if (failed()) return false;
            }
        }
        if (!n.one_of.empty()) {
            std::vector<std::size_t> matching;
            Evaluated chosen;
            // A second match already decides the failure, so the loop ends there. The annotations
            // of the first match are merged only if it stays the only one.
            for (std::size_t i = 0; i < n.one_of.size() && matching.size() < 2; ++i) {
                Evaluated branch;
                if (!holds(n.one_of[i], value, ev ? &branch : nullptr)) continue;
                matching.push_back(i);
                if (ev && matching.size() == 1) chosen = std::move(branch);
            }
            if (stopped()) return false;
            if (matching.size() == 1) {
                if (ev) ev->merge(chosen);
            } else {
                report([&] {
                    return matching.empty()
                               ? fmt::format("{} matches no schema of `oneOf`", describe_value(value))
                               : fmt::format("{} matches more than one schema of `oneOf` (at {} and {})",
                                             describe_value(value), matching[0], matching[1]);
                });
                if (failed()) return false;
            }
        }
        if (n.not_schema != kNoNode) {
            const bool inner = holds(n.not_schema, value, nullptr);
            // A stopped walk makes holds return false, which `not` would take for success, so the
            // stop is tested first.
            if (stopped()) return false;
            if (inner) {
                report([&] { return fmt::format("{} must not match the `not` schema", describe_value(value)); });
                if (failed()) return false;
            }
        }
        // The condition never fails the value by itself; it only selects the next node, and a
        // branch that is absent passes. What the condition evaluated counts only if it held.
        if (n.if_schema != kNoNode) {
            Evaluated condition;
            const bool holds_if = holds(n.if_schema, value, ev ? &condition : nullptr);
            if (stopped()) return false;
            if (holds_if && ev) ev->merge(condition);
            const NodeId next = holds_if ? n.then_schema : n.else_schema;
            if (next != kNoNode && !eval(next, value, ev) && failed()) return false;
        }
        return ok;
    }

    const CompiledSchemaData& d_;
    const std::function<bool(SchemaViolation&&)>* sink_;
    std::size_t quiet_ = 0;
    bool sink_stopped_ = false;
    std::string abort_message_;
    // Only grows during a check, unlike depth_, which falls again on each return.
    std::size_t work_ = 0;
    std::size_t depth_ = 0;
    std::vector<PathStep> path_;
    std::vector<std::uint32_t> scope_;
};

}  // namespace evaluate_impl
}  // namespace jsonschema

CompiledSchema::CompiledSchema(std::unique_ptr<CompiledSchemaData> data) : data_(std::move(data)) {}
// Defined where CompiledSchemaData is a complete type, which unique_ptr needs in order to delete
// it.
CompiledSchema::~CompiledSchema() = default;

void CompiledSchema::visit_violations(const nlohmann::json& value,
                                      const std::function<bool(SchemaViolation&&)>& on_violation) const {
    // A new Evaluation for each call keeps counters and path out of the compiled schema, which
    // stays const.
    jsonschema::evaluate_impl::Evaluation evaluation(*data_, &on_violation);
    evaluation.run(value);
}

std::vector<SchemaViolation> CompiledSchema::violations(const nlohmann::json& value, std::size_t limit) const {
    std::vector<SchemaViolation> out;
    // The callback stores first and compares after, so without this line a limit of 0 would still
    // collect one violation.
    if (limit == 0) return out;
    visit_violations(value, [&](SchemaViolation&& v) {
        out.push_back(std::move(v));
        return out.size() < limit;
    });
    return out;
}

bool CompiledSchema::is_valid(const nlohmann::json& value) const {
    // With no sink the walk ends at the first failure. An exhausted budget or depth also gives
    // false here and cannot be told from a real violation.
    jsonschema::evaluate_impl::Evaluation evaluation(*data_, nullptr);
    return evaluation.run(value);
}

}  // namespace kelm::core
