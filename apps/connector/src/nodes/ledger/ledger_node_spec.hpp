// Settings of a ledger node: the ledger and side a record is tallied into,
// the templates of its key, day and reference, the amount path, how long
// rows are kept and what a record whose values cannot be read does. Texts
// are kept as written; the node's build checks and prepares them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "flow/model/on_missing.hpp"

namespace kelm::pipeline::nodes::ledger {

// What a record whose key, day or amount cannot be read does: `fail` ends
// it with a permanent failure, `pass` lets it through untallied. The word is
// the one the dedupe node shares.
using model::OnMissing;

struct LedgerNodeSpec {
    std::string id;
    std::string ledger;
    std::string side;
    std::string key;                              // template of the record's identity
    std::optional<std::string> amount;            // dot path; blank counts as absent
    std::optional<std::string> day;               // template; absent or blank: today
    std::optional<std::string> timezone;          // absent or blank: UTC
    std::optional<std::string> reference;         // template; blank counts as absent
    std::optional<std::uint32_t> retention_days;  // absent: 90
    OnMissing on_missing = OnMissing::fail;
    bool operator==(const LedgerNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::ledger

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread; the
// members may also come as a list in declared order. Written back, absent
// options are left out and `on_missing` is always written.
template <>
struct RecordInfo<pipeline::nodes::ledger::LedgerNodeSpec> {
    using R = pipeline::nodes::ledger::LedgerNodeSpec;
    static constexpr std::string_view name = "LedgerNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("ledger", &R::ledger).required(),
        field("side", &R::side).required(),
        field("key", &R::key).required(),
        field("amount", &R::amount),
        field("day", &R::day),
        field("timezone", &R::timezone),
        field("reference", &R::reference),
        field("retention_days", &R::retention_days),
        field("on_missing", &R::on_missing),
    };
};

extern template Result<pipeline::nodes::ledger::LedgerNodeSpec> read_value<pipeline::nodes::ledger::LedgerNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::ledger::LedgerNodeSpec>(
    JsonWriter&, const pipeline::nodes::ledger::LedgerNodeSpec&);

}  // namespace kelm::core
