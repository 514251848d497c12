// The checks the validator borrows from node and source kinds, each behind
// one call so that the phases read the same whatever a kind checks.
#include "pipeline/check/validator.hpp"
#include "pipeline/nodes/sql/sql_query.hpp"

namespace kelm::pipeline::check {

ExpandedFlow expand_subflows(const FlowDoc& doc) {
    return {doc, {}, {}};
}

std::optional<std::string> sla_error(const model::FlowMeta&) {
    return std::nullopt;
}

std::optional<std::string> kind_check_error(const nodes::NodeSpec& spec) {
    if (const auto* sql = std::get_if<nodes::SqlNodeSpec>(&spec)) {
        if (auto compiled = nodes::sql::compile_sql_query(*sql); !compiled) return std::move(compiled.error().message);
    }
    return std::nullopt;
}

std::optional<std::string> source_kind_error(const model::FlowNode&, std::string_view) {
    return std::nullopt;
}

}  // namespace kelm::pipeline::check

namespace kelm::sources::webhook {
Result<WebhookRoute> check_webhook_source(const pipeline::model::FlowNode&, std::string_view,
                                          const secrets::RefResolver&) {
    return fail("webhook sources are not checked yet");
}
}  // namespace kelm::sources::webhook
