/*
 * Turns JSON into typed draft edits and back. The RecordInfo and ChoiceInfo tables tell the core
 * reader which fields and tags exist, Op::from_value runs that reader over one value, and
 * collab_op_to_json visits the variant to write it out again. The tables are specialisations of
 * core templates, so they must stand before from_value, the first use that needs them.
 */
#include "collab/op.hpp"

#include "collab/object_field.hpp"
#include "core/record.hpp"

namespace kelm::collab {

// Looks at the kind before reading anything, so a null or a list fails with its own kind named, as
// in "invalid type: null, expected a map". Node, edge, flow and `set` all come through here.
Result<nlohmann::json> read_object_field(core::ValueSource& src) {
    auto kind = src.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != core::ValueKind::map) return fail(src.invalid_type("a map"));
    return src.read_json();
}

}  // namespace kelm::collab

namespace kelm::core {

template <>
struct RecordInfo<collab::NodeAdd> {
    static constexpr std::string_view name = "NodeAdd";
    static inline const auto fields =
        FieldList{field("node", &collab::NodeAdd::node).required().reader(collab::read_object_field)};
};
template <>
struct RecordInfo<collab::NodeSet> {
    static constexpr std::string_view name = "NodeSet";
    // The order here is also the order of the array form: ["node_set","pump",{"x":40}] gives `id`
    // "pump" and `set` {"x":40}, while `unset`, not being required, stays empty. Moving a field
    // changes what such a message means.
    static inline const auto fields = FieldList{field("id", &collab::NodeSet::id).required(),
                                                 field("set", &collab::NodeSet::set).reader(collab::read_object_field),
                                                 field("unset", &collab::NodeSet::unset)};
};
template <>
struct RecordInfo<collab::NodeDel> {
    static constexpr std::string_view name = "NodeDel";
    static inline const auto fields = FieldList{field("id", &collab::NodeDel::id).required()};
};
template <>
struct RecordInfo<collab::EdgeAdd> {
    static constexpr std::string_view name = "EdgeAdd";
    static inline const auto fields =
        FieldList{field("edge", &collab::EdgeAdd::edge).required().reader(collab::read_object_field)};
};
template <>
struct RecordInfo<collab::EdgeDel> {
    static constexpr std::string_view name = "EdgeDel";
    static inline const auto fields = FieldList{field("id", &collab::EdgeDel::id).required()};
};
template <>
struct RecordInfo<collab::FlowAdd> {
    static constexpr std::string_view name = "FlowAdd";
    static inline const auto fields =
        FieldList{field("flow", &collab::FlowAdd::flow).required().reader(collab::read_object_field)};
};
template <>
struct RecordInfo<collab::FlowSet> {
    static constexpr std::string_view name = "FlowSet";
    static inline const auto fields = FieldList{field("id", &collab::FlowSet::id).required(),
                                                 field("set", &collab::FlowSet::set).reader(collab::read_object_field),
                                                 field("unset", &collab::FlowSet::unset)};
};
template <>
struct RecordInfo<collab::FlowDel> {
    static constexpr std::string_view name = "FlowDel";
    static inline const auto fields = FieldList{field("id", &collab::FlowDel::id).required()};
};

template <>
struct ChoiceInfo<collab::OpVariant> {
    static constexpr std::string_view name = "Op";
    static constexpr std::string_view tag = "t";
    static constexpr bool array_form = true;
    // The order matches OpVariant's, and the error for an unknown tag lists the names in it. The
    // tag texts are repeated in collab_op_to_json and have to agree with it.
    static inline const auto alternatives =
        std::tuple{alternative<collab::NodeAdd>("node_add"), alternative<collab::NodeSet>("node_set"),
                   alternative<collab::NodeDel>("node_del"), alternative<collab::EdgeAdd>("edge_add"),
                   alternative<collab::EdgeDel>("edge_del"), alternative<collab::FlowAdd>("flow_add"),
                   alternative<collab::FlowSet>("flow_set"), alternative<collab::FlowDel>("flow_del")};
};

}  // namespace kelm::core

namespace kelm::collab {

// Faults come back as an error instead of an exception; apart from the empty array, their text is
// the core reader's own, passed on unchanged.
Result<Op> Op::from_value(const nlohmann::json& value) {
    // An empty array has no tag, as an object without `t` has none.
    if (value.is_array() && value.empty()) return fail(Error{"missing field `t`"});
    auto v = core::read_json_value<OpVariant>(value);
    if (!v) return fail(std::move(v.error()));
    return Op{std::move(*v)};
}

nlohmann::json collab_op_to_json(const Op& op) {
    using nlohmann::json;
    // Node and flow changes have the same members, so one form serves both.
    auto set_form = [](std::string_view tag, const auto& o) {
        return json{{"t", tag}, {"id", o.id}, {"set", o.set}, {"unset", o.unset}};
    };
    // Each branch is compiled just for its own type, which is what lets it name members the others
    // lack. A type added to OpVariant needs a branch here too, or the lambda would end without a
    // value.
    return std::visit(
        [&](const auto& o) -> json {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, NodeAdd>) return json{{"t", "node_add"}, {"node", o.node}};
            if constexpr (std::is_same_v<T, NodeSet>) return set_form("node_set", o);
            if constexpr (std::is_same_v<T, NodeDel>) return json{{"t", "node_del"}, {"id", o.id}};
            if constexpr (std::is_same_v<T, EdgeAdd>) return json{{"t", "edge_add"}, {"edge", o.edge}};
            if constexpr (std::is_same_v<T, EdgeDel>) return json{{"t", "edge_del"}, {"id", o.id}};
            if constexpr (std::is_same_v<T, FlowAdd>) return json{{"t", "flow_add"}, {"flow", o.flow}};
            if constexpr (std::is_same_v<T, FlowSet>) return set_form("flow_set", o);
            if constexpr (std::is_same_v<T, FlowDel>) return json{{"t", "flow_del"}, {"id", o.id}};
        },
        op.v);
}

}  // namespace kelm::collab
