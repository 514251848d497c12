// Settings of a reconcile node: the report name, the two sides compared,
// the business day, the amount tolerance, key matching, the cap on listed
// exceptions, and whether a clean day is emitted and a day with exceptions
// raises an alert. Values are kept as written; the node's build checks them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "nodes/reconcile/reconcile_side.hpp"

namespace kelm::pipeline::nodes::reconcile {

// Which reports leave the node: every one, or only those with exceptions.
enum class ReconcileEmit : std::uint8_t { always, exceptions };

struct ReconcileNodeSpec {
    std::string id;
    std::string name;  // report name
    SideSpec left;     // the reference side
    SideSpec right;
    std::optional<double> tolerance;  // amount units; absent: 0
    std::optional<std::string> day;   // template; absent or blank: yesterday
    std::optional<std::string> timezone;
    bool ignore_case = false;
    std::optional<std::uint64_t> max_exceptions;  // absent: 1000
    ReconcileEmit emit = ReconcileEmit::always;
    bool alert = false;
    bool operator==(const ReconcileNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::reconcile

namespace kelm::core {

template <>
struct EnumInfo<pipeline::nodes::reconcile::ReconcileEmit> {
    static constexpr std::string_view name = "ReconcileEmit";
    static constexpr std::array words = {word(pipeline::nodes::reconcile::ReconcileEmit::always, "always"),
                                         word(pipeline::nodes::reconcile::ReconcileEmit::exceptions, "exceptions")};
};

// Other members of the node object (its `type` among them) pass unread; the
// members may also come as a list in declared order, the first four
// required. Written back, absent options are left out; `ignore_case`,
// `emit` and `alert` are always written.
template <>
struct RecordInfo<pipeline::nodes::reconcile::ReconcileNodeSpec> {
    using R = pipeline::nodes::reconcile::ReconcileNodeSpec;
    static constexpr std::string_view name = "ReconcileNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name).required(),
        field("left", &R::left).required(),
        field("right", &R::right).required(),
        field("tolerance", &R::tolerance),
        field("day", &R::day),
        field("timezone", &R::timezone),
        field("ignore_case", &R::ignore_case),
        field("max_exceptions", &R::max_exceptions),
        field("emit", &R::emit),
        field("alert", &R::alert),
    };
};

extern template Result<pipeline::nodes::reconcile::ReconcileNodeSpec>
read_value<pipeline::nodes::reconcile::ReconcileNodeSpec>(ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::reconcile::ReconcileNodeSpec>(
    JsonWriter&, const pipeline::nodes::reconcile::ReconcileNodeSpec&);

}  // namespace kelm::core
