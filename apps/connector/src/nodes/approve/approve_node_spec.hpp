// Settings of an approve node: what the approvals inbox shows (title,
// summary, amount, currency), which records are parked and under which key,
// who may decide, and how long a parked record waits and when it escalates.
// Values are kept as written; the node's build checks and prepares them.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/setting_forms.hpp"

namespace kelm::pipeline::nodes::approve {

struct ApproveNodeSpec {
    std::string id;
    std::optional<std::string> label;    // display name of the node
    std::optional<std::string> title;    // template
    std::optional<std::string> summary;  // template
    std::optional<std::string> when;     // condition; absent or blank: every record
    std::optional<std::string> role;     // least deciding role; absent or blank: editor
    std::vector<std::string> users;      // named deciders besides the role
    std::optional<core::Ttl> timeout;    // absent: no expiry
    std::optional<core::Ttl> escalate_after;
    std::optional<std::string> key;            // template of the record's key
    std::optional<std::string> amount;         // dot path
    std::optional<std::string> currency_path;  // dot path
    std::optional<std::string> currency;       // fixed ISO 4217 code
    bool operator==(const ApproveNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::approve

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
// Written back, absent options and empty `users` are left out; a duration
// keeps the form it was given in.
template <>
struct RecordInfo<pipeline::nodes::approve::ApproveNodeSpec> {
    using R = pipeline::nodes::approve::ApproveNodeSpec;
    static constexpr std::string_view name = "ApproveNodeSpec";
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("label", &R::label),
        field("title", &R::title),
        field("summary", &R::summary),
        field("when", &R::when),
        field("role", &R::role),
        field("users", &R::users).skip_empty(),
        field("timeout", &R::timeout),
        field("escalate_after", &R::escalate_after),
        field("key", &R::key),
        field("amount", &R::amount),
        field("currency_path", &R::currency_path),
        field("currency", &R::currency),
    };
};

extern template Result<pipeline::nodes::approve::ApproveNodeSpec> read_value<pipeline::nodes::approve::ApproveNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::approve::ApproveNodeSpec>(
    JsonWriter&, const pipeline::nodes::approve::ApproveNodeSpec&);

}  // namespace kelm::core
