// The checks the validator borrows from node and source kinds, each behind
// one call so that the phases read the same whatever a kind checks.
#include "engine/check/validator.hpp"
#include "flow/model/sla_target.hpp"
#include "nodes/approve/approve_node_check.hpp"
#include "nodes/dedupe/dedupe_node_check.hpp"
#include "nodes/email/email_node_check.hpp"
#include "nodes/event/event_node_check.hpp"
#include "nodes/join/join_node_check.hpp"
#include "nodes/ledger/ledger_node_check.hpp"
#include "nodes/lookup/lookup_node_check.hpp"
#include "nodes/reconcile/reconcile_node_check.hpp"
#include "nodes/sftp/sftp_node_check.hpp"
#include "nodes/soap/soap_node_check.hpp"
#include "nodes/sql/sql_query.hpp"
#include "nodes/validate/validate_node_check.hpp"
#include "sources/poll/poll_source.hpp"
#include "sources/schedule/schedule_source.hpp"

namespace kelm::pipeline::check {

namespace {

// Turns a check's result around: success becomes no message, and whatever value it carried is
// dropped; failure becomes the error's message. It takes the result by value so that the text can
// be moved out.
template <class T>
std::optional<std::string> message_of(Result<T> checked) {
    if (checked) return std::nullopt;
    return std::move(checked.error().message);
}

}  // namespace

// A flow without `sla` passes. Any value that is present, a JSON null included, goes to
// SlaTarget::from_value for judgement, and the parsed target is discarded because just the error
// matters here.
std::optional<std::string> sla_error(const model::FlowMeta& flow) {
    auto sla = flow.extra.find("sla");
    if (sla == flow.extra.end()) return std::nullopt;
    auto target = model::SlaTarget::from_value(sla->second);
    if (target) return std::nullopt;
    return std::move(target.error().message);
}

namespace {

// One overload per kind with checks of its own; every other kind passes.
struct KindChecks {
    std::optional<std::string> operator()(const nodes::DedupeNodeSpec& s) const {
        return message_of(nodes::dedupe::check_dedupe_node(s));
    }
    std::optional<std::string> operator()(const nodes::JoinNodeSpec& s) const {
        return message_of(nodes::join::check_join_node(s));
    }
    std::optional<std::string> operator()(const nodes::LedgerNodeSpec& s) const {
        return message_of(nodes::ledger::check_ledger_node(s));
    }
    std::optional<std::string> operator()(const nodes::ReconcileNodeSpec& s) const {
        return message_of(nodes::reconcile::check_reconcile_node(s));
    }
    std::optional<std::string> operator()(const nodes::ApproveNodeSpec& s) const {
        return message_of(nodes::approve::check_approve_node(s));
    }
    std::optional<std::string> operator()(const nodes::EventNodeSpec& s) const {
        return message_of(nodes::event::check_event_node(s));
    }
    std::optional<std::string> operator()(const nodes::ValidateNodeSpec& s) const {
        return message_of(nodes::validate::check_validate_node(s));
    }
    std::optional<std::string> operator()(const nodes::LookupNodeSpec& s) const {
        return message_of(nodes::lookup::check_lookup_node(s));
    }
    // There is no separate check for sql: the query is compiled as a trial and the compiled form
    // thrown away, so a text such as `select 1; select 2` fails here with the compiler's own
    // message.
    std::optional<std::string> operator()(const nodes::SqlNodeSpec& s) const {
        return message_of(nodes::sql::compile_sql_query(s));
    }
    std::optional<std::string> operator()(const nodes::EmailNodeSpec& s) const {
        return message_of(nodes::email::check_email_node(s));
    }
    std::optional<std::string> operator()(const nodes::SftpNodeSpec& s) const {
        return message_of(nodes::sftp::check_sftp_node(s));
    }
    std::optional<std::string> operator()(const nodes::SoapNodeSpec& s) const {
        return message_of(nodes::soap::check_soap_node(s));
    }
    // The overloads above win for their own types, because a plain function is preferred to a
    // template when both match equally well. A new kind falls through to this one without any
    // build error, so its checks run only once an overload is added for it.
    template <class Other>
    std::optional<std::string> operator()(const Other&) const {
        return std::nullopt;
    }
};

}  // namespace

// std::visit picks the overload from the type the spec holds, not from the kind word in the
// document. Control kinds arrive as pass nodes and so take the catch-all.
std::optional<std::string> kind_check_error(const nodes::NodeSpec& spec) {
    return std::visit(KindChecks{}, spec);
}

// Expects a match that has already passed match_form_error; check_source calls them in that order
// and shows the first message it gets.
std::optional<std::string> source_kind_error(const model::FlowNode& node, std::string_view match) {
    if (match.starts_with("schedule:")) {
        if (auto err = message_of(sources::schedule::check_schedule_source(node, match))) return err;
    }
    // Runs for all matches that get this far, a schedule that passed included, so
    // check_poll_source has to accept matches that are not polled sources, such as `*` or
    // `schedule:nightly`.
    return message_of(sources::poll::check_poll_source(node, match));
}

}  // namespace kelm::pipeline::check
