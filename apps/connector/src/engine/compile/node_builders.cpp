// Each kind's preparation, then its run-time constructor from the table.
#include "engine/compile/node_builders.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/text.hpp"
#include "events/event_catalogue.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "flow/approvals/approval_store.hpp"
#include "engine/compile/transform_build.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/approve/approve_node.hpp"
#include "nodes/branch/branch_node.hpp"
#include "nodes/dedupe/dedupe_node.hpp"
#include "nodes/email/email_node.hpp"
#include "nodes/email/email_node_check.hpp"
#include "nodes/event/event_node.hpp"
#include "nodes/filter/filter_node.hpp"
#include "nodes/join/join_node.hpp"
#include "nodes/ledger/ledger_node.hpp"
#include "nodes/lookup/lookup_node.hpp"
#include "nodes/lookup/lookup_node_check.hpp"
#include "nodes/map/map_node.hpp"
#include "nodes/pass/pass_node.hpp"
#include "nodes/printer/printer_node_check.hpp"
#include "nodes/printing/printer_node.hpp"
#include "nodes/printing/verify_node.hpp"
#include "nodes/reconcile/reconcile_node.hpp"
#include "nodes/sftp/sftp_node_check.hpp"
#include "nodes/sql/sql_node_run.hpp"
#include "nodes/transform/transform_node.hpp"
#include "nodes/validate/validate_node.hpp"
#include "nodes/validate/validate_node_check.hpp"
#include "nodes/verify/verify_node_check.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::pipeline::compile {

namespace {

using model::PipelineGraphError;

// Puts every failed settings check into one error form, node id plus message. The script_compile
// error serves all kinds here, not only nodes with a script. The return type converts to
// NodeBuilt, so the overloads below can return the call directly.
std::unexpected<PipelineGraphError> node_failed(const std::string& id, std::string message) {
    return std::unexpected(PipelineGraphError::script_compile(id, std::move(message)));
}

// Last step of a node build. The caller has finished its checks by now, so a node with bad
// settings reports those first, and the missing constructor shows only for settings that passed.
template <class Parts>
NodeBuilt construct(const Make<Parts>& make, const std::string& id, nodes::NodeKind kind, Parts parts) {
    // Calling an empty std::function would throw std::bad_function_call, so a kind without a
    // constructor has to be caught here and turned into a build error.
    if (!make)
        return node_failed(id,
                           fmt::format("node kind '{}' is not available in this build", nodes::node_kind_name(kind)));
    return make(std::move(parts));
}

// A condition of a filter or branch compiles as the program "when <text>".
Result<dsl::DslProgram> compile_condition(std::string_view when) {
    // The setting holds the bare condition and the keyword is added here: `temp > 80` is compiled
    // as `when temp > 80`. A setting that already starts with `when` would get the word twice.
    return dsl::dsl_compile(fmt::format("when {}", when));
}

// Passes any type when the builders have no catalogue to ask, so settings can be compiled without
// one. The event node hands in its event type, the validate node its schema name, since both name
// catalogue entries.
Result<void> check_event_type(const NodeBuilders& builders, const std::string& type) {
    if (builders.event_type_known && !builders.event_type_known(type))
        return fail(fmt::format("unknown event type '{}': add it to the event catalogue first (PUT /api/events/{})",
                                type, type));
    return {};
}

// Splits at every dot and keeps empty segments, so the result has at least one element: "" gives
// {""}, "a..b" gives {"a", "", "b"} and "a." gives {"a", ""}.
std::vector<std::string> split_dots(std::string_view path) {
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const auto dot = path.find('.', start);
        // With no further dot the count is npos and substr takes the rest. For "lines.items" the
        // first round takes 5 characters from 0, the second everything from 6. After a trailing
        // dot, start equals the size, which substr accepts and answers with an empty segment.
        segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return segments;
        start = dot + 1;
    }
}

// One overload per kind: its steps in order, then its constructor. The first
// failing step is the node's build error, its message unchanged.
struct KindBuild {
    // Held by reference, so the builders must outlive this object. build_node keeps to that by
    // making one for the length of a single visit.
    const NodeBuilders& b;
    // Read by the transform overload alone; the other kinds run no script.
    ScriptLimits js;

    // The loader may be unset here; it is handed on as it is and prepare_transform deals with it.
    // The parts come back holding either a compiled DSL program or a shared script pool.
    NodeBuilt operator()(const nodes::TransformNodeSpec& s) const {
        auto parts = prepare_transform(s, js, b.js_pool);
        if (!parts) return node_failed(s.id, std::move(parts.error().message));
        return construct(b.make.transform, s.id, nodes::NodeKind::transform, std::move(*parts));
    }
    // The check returns the finished config, and that is all the constructor receives; the setting
    // itself is not passed on.
    NodeBuilt operator()(const nodes::HttpNodeSpec& s) const {
        auto config = s.check();
        if (!config) return node_failed(s.id, std::move(config.error().message));
        return construct(b.make.http, s.id, nodes::NodeKind::http, std::move(*config));
    }
    // Runs no check of its own, so the only failure is a missing constructor. An unset max becomes
    // 0 and reaches the node just like a written 0.
    NodeBuilt operator()(const nodes::MapNodeSpec& s) const {
        return construct(b.make.map, s.id, nodes::NodeKind::map, MapParts{s.id, split_dots(s.over), s.max.value_or(0)});
    }
    NodeBuilt operator()(const nodes::FilterNodeSpec& s) const {
        auto program = compile_condition(s.when);
        if (!program) return node_failed(s.id, std::move(program.error().message));
        return construct(b.make.filter, s.id, nodes::NodeKind::filter, FilterParts{s.id, std::move(*program)});
    }
    // Rules and ports are filled in step, so index i names the same rule in both and ports is one
    // longer. Rules for "hot" and "cold" give ports {"hot", "cold", "else"}; no rules at all give
    // {"else"}. The first condition that does not compile ends the build.
    NodeBuilt operator()(const nodes::BranchNodeSpec& s) const {
        BranchParts parts{s.id, {}, {}};
        for (const auto& rule : s.branches) {
            auto program = compile_condition(rule.when);
            if (!program) return node_failed(s.id, std::move(program.error().message));
            parts.rules.emplace_back(rule.port, std::move(*program));
            parts.ports.push_back(rule.port);
        }
        // Unlike the wiring check, the node itself always lists "else" last.
        parts.ports.emplace_back("else");
        return construct(b.make.branch, s.id, nodes::NodeKind::branch, std::move(parts));
    }
    // std::visit needs an overload for each alternative of NodeSpec, so the sink has one even
    // though it can only refuse.
    NodeBuilt operator()(const nodes::SinkNodeSpec&) const {
        // Sinks are built beside the graph checks, never here.
        return std::unexpected(PipelineGraphError::many({"sink nodes are built by CompiledPipeline::build"}));
    }
    // The check only accepts or rejects; the constructor gets a copy of the setting as written.
    NodeBuilt operator()(const nodes::PrinterNodeSpec& s) const {
        if (auto ok = nodes::printer::check_printer_node(s); !ok)
            return node_failed(s.id, std::move(ok.error().message));
        return construct(b.make.printer, s.id, nodes::NodeKind::printer, s);
    }
    NodeBuilt operator()(const nodes::PassNodeSpec& s) const {
        return construct(b.make.pass, s.id, nodes::NodeKind::pass, s);
    }
    // The check is an argument of `checked`, so it has run before the constructor is looked at,
    // and its result travels to the node beside the setting.
    NodeBuilt operator()(const nodes::DedupeNodeSpec& s) const {
        return checked(b.make.dedupe, s, nodes::NodeKind::dedupe, nodes::dedupe::check_dedupe_node(s));
    }
    NodeBuilt operator()(const nodes::JoinNodeSpec& s) const {
        return checked(b.make.join, s, nodes::NodeKind::join, nodes::join::check_join_node(s));
    }
    // Works on a copy because a blank amount has to count as no amount. Both the check and the
    // node get this adjusted copy; passing `s` to either one would let them disagree about whether
    // an amount is set.
    NodeBuilt operator()(const nodes::LedgerNodeSpec& s) const {
        auto spec = s;
        if (spec.amount && core::is_blank(*spec.amount)) spec.amount.reset();
        auto prepared = nodes::ledger::check_ledger_node(spec);
        return checked(b.make.ledger, spec, nodes::NodeKind::ledger, std::move(prepared));
    }
    NodeBuilt operator()(const nodes::ReconcileNodeSpec& s) const {
        return checked(b.make.reconcile, s, nodes::NodeKind::reconcile, nodes::reconcile::check_reconcile_node(s));
    }
    // Three steps in a fixed order: the setting's own check, the catalogue, then the templates. An
    // event node with both an unknown type and a bad template therefore reports the unknown type.
    NodeBuilt operator()(const nodes::EventNodeSpec& s) const {
        if (auto ok = nodes::event::check_event_node(s); !ok) return node_failed(s.id, std::move(ok.error().message));
        if (auto ok = check_event_type(b, s.event_type); !ok) return node_failed(s.id, std::move(ok.error().message));
        return checked(b.make.event, s, nodes::NodeKind::event, nodes::event::event_node_templates(s));
    }
    // The schema is looked up as an event type, so a validate node cannot be built against a type
    // the catalogue lacks, provided the builders have a catalogue to ask.
    NodeBuilt operator()(const nodes::ValidateNodeSpec& s) const {
        if (auto ok = nodes::validate::check_validate_node(s); !ok)
            return node_failed(s.id, std::move(ok.error().message));
        if (auto ok = check_event_type(b, s.schema); !ok) return node_failed(s.id, std::move(ok.error().message));
        return construct(b.make.validate, s.id, nodes::NodeKind::validate, s);
    }
    // The key template is parsed once here, so a malformed key fails the deploy and not a record.
    NodeBuilt operator()(const nodes::LookupNodeSpec& s) const {
        if (auto ok = nodes::lookup::check_lookup_node(s); !ok) return node_failed(s.id, std::move(ok.error().message));
        auto key = Template::parse(s.key);
        if (!key) return node_failed(s.id, std::move(key.error().message));
        // Copies the blocking runner, so the node does not depend on the builders staying alive.
        // An unset runner is copied as unset.
        LookupParts parts{s, std::move(*key), {}, b.blocking};
        // Flattens the optional mapping into a list of (path, column) pairs. An absent mapping and
        // an empty one both leave the list empty.
        if (s.set)
            for (const auto& [path, column] : *s.set) parts.set.emplace_back(path, column);
        return construct(b.make.lookup, s.id, nodes::NodeKind::lookup, std::move(parts));
    }
    // A soap setting compiles to the same config type as an http one, which is why use_http_nodes
    // can give both kinds one constructor.
    NodeBuilt operator()(const nodes::SoapNodeSpec& s) const {
        auto config = nodes::http::compile_soap_node(s);
        if (!config) return node_failed(s.id, std::move(config.error().message));
        return construct(b.make.soap, s.id, nodes::NodeKind::soap, std::move(*config));
    }
    // build_sql_node checks and prepares in one call; the constructor from the table then only
    // wraps the prepared node for running.
    NodeBuilt operator()(const nodes::SqlNodeSpec& s) const {
        auto node = nodes::sql::build_sql_node(s);
        if (!node) return node_failed(s.id, std::move(node.error().message));
        return construct(b.make.sql, s.id, nodes::NodeKind::sql, std::move(*node));
    }
    // The security setting is text and is parsed after the general check, so the node receives the
    // enum value and has no text to interpret per message.
    NodeBuilt operator()(const nodes::EmailNodeSpec& s) const {
        if (auto ok = nodes::email::check_email_node(s); !ok) return node_failed(s.id, std::move(ok.error().message));
        auto security = nodes::email::parse_smtp_security(s.smtp.security, fmt::format("email node '{}'", s.id));
        if (!security) return node_failed(s.id, std::move(security.error().message));
        return construct(b.make.email, s.id, nodes::NodeKind::email, EmailParts{s, *security});
    }
    // Format and overwrite choice are worked out once from the setting and stored beside it. The
    // default table has no sftp constructor, so until use_sftp_nodes has run, even a correct
    // setting ends in the "not available" error.
    NodeBuilt operator()(const nodes::SftpNodeSpec& s) const {
        if (auto ok = nodes::sftp::check_sftp_node(s); !ok) return node_failed(s.id, std::move(ok.error().message));
        auto format = nodes::sftp::sftp_node_format(s);
        if (!format) return node_failed(s.id, std::move(format.error().message));
        return construct(b.make.sftp, s.id, nodes::NodeKind::sftp, SftpParts{s, *format, s.overwrites()});
    }
    NodeBuilt operator()(const nodes::ApproveNodeSpec& s) const {
        return checked(b.make.approve, s, nodes::NodeKind::approve, nodes::approve::check_approve_node(s));
    }
    NodeBuilt operator()(const nodes::VerifyNodeSpec& s) const {
        if (auto ok = nodes::verify::check_verify_node(s); !ok) return node_failed(s.id, std::move(ok.error().message));
        return construct(b.make.verify, s.id, nodes::NodeKind::verify, s);
    }

private:
    // Common tail for kinds whose check yields a prepared value. The spec type is deduced from
    // both the constructor and the setting, so pairing a setting with another kind's constructor
    // does not compile. The setting is copied, the prepared value moved.
    template <class Spec, class Checked>
    static NodeBuilt checked(const Make<CheckedParts<Spec, Checked>>& make, const Spec& spec, nodes::NodeKind kind,
                             Result<Checked> prepared) {
        if (!prepared) return node_failed(spec.id, std::move(prepared.error().message));
        return construct(make, spec.id, kind, CheckedParts<Spec, Checked>{spec, std::move(*prepared)});
    }
};

}  // namespace

// The loader captures nothing, so copies of it are interchangeable; sharing comes from the pool's
// own start function. The same text and limits find the running pool, while one extra space in the
// script or another heap limit starts a separate one.
JsPoolLoader js_pool_loader() {
    return [](const std::string& script, ScriptLimits limits) {
        return sandbox::JsWorkerPool::start(script, limits.memory_limit_mb,
                                            static_cast<std::uint64_t>(limits.timeout.count()));
    };
}

// Fills the table for one build. The sink and sftp entries stay empty and need
// sink_node_constructor and use_sftp_nodes. Each use_* function overwrites entries, so an engine
// must call its own after this one and before it builds nodes; nodes already built keep what they
// were given.
NodeBuilders default_node_builders(boost::asio::any_io_executor blocking) {
    NodeBuilders builders;
    builders.js_pool = js_pool_loader();
    // An empty executor tests false, which leaves the runner unset. With an executor, post queues
    // the work and returns without running it inline, so a caller must not expect the work to be
    // finished when the call returns.
    if (blocking)
        builders.blocking = [blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
    builders.make.transform = [](TransformParts parts) -> NodePtr {
        return std::make_unique<nodes::transform::TransformNode>(std::move(parts.id), std::move(parts.code),
                                                                 parts.on_error);
    };
    builders.make.filter = [](FilterParts parts) -> NodePtr {
        return std::make_unique<nodes::filter::FilterNode>(std::move(parts.id), std::move(parts.program));
    };
    builders.make.branch = [](BranchParts parts) -> NodePtr {
        return std::make_unique<nodes::branch::BranchNode>(std::move(parts.id), std::move(parts.rules),
                                                           std::move(parts.ports));
    };
    builders.make.pass = [](nodes::PassNodeSpec spec) -> NodePtr {
        return std::make_unique<nodes::pass::PassNode>(std::move(spec.id));
    };
    builders.make.map = [](MapParts parts) -> NodePtr {
        return std::make_unique<nodes::map::MapNode>(std::move(parts.id), parts.over, parts.max);
    };
    builders.make.join = [](CheckedParts<nodes::JoinNodeSpec, nodes::join::PreparedJoinSettings> parts) -> NodePtr {
        return std::make_unique<nodes::join::JoinNode>(std::move(parts.spec));
    };
    // Every dedupe node of the process shares the one store start-up opened
    // (or its in-memory stand-in).
    builders.make.dedupe =
        [blocking](CheckedParts<nodes::DedupeNodeSpec, nodes::dedupe::PreparedDedupeSettings> parts) -> NodePtr {
        // The store is fetched when a node is constructed, not when the table is filled, so the
        // table may exist before the store is opened. Moving the id out of the spec leaves
        // on_missing intact for the same call.
        return std::make_unique<nodes::dedupe::DedupeNode>(std::move(parts.spec.id), std::move(parts.checked),
                                                           parts.spec.on_missing, dedupe_store::shared_dedupe_store(),
                                                           blocking);
    };
    // Printer and verify nodes reach the running printer registry and its
    // line assurance anew for every record.
    builders.make.printer = [](nodes::PrinterNodeSpec spec) -> NodePtr {
        return std::make_unique<nodes::printing::PrinterNode>(std::move(spec));
    };
    builders.make.verify = [blocking](nodes::VerifyNodeSpec spec) -> NodePtr {
        // The line assurance is asked for at each node's construction, so a table filled before it
        // is running can still be used afterwards.
        return std::make_unique<nodes::printing::VerifyNode>(std::move(spec), nodes::printing::running_line_assurance(),
                                                             blocking);
    };
    // Approve nodes park in the process-wide approvals store.
    builders.make.approve =
        [blocking](CheckedParts<nodes::ApproveNodeSpec, nodes::approve::PreparedApproveSettings> parts) -> NodePtr {
        return std::make_unique<nodes::approve::ApproveNode>(std::move(parts.spec), std::move(parts.checked),
                                                             approvals::ApprovalStore::shared(), blocking);
    };
    // Ledger and reconcile nodes share the one `reconcile.db` start-up
    // opened (or its in-memory stand-in); reports clear cases unless the
    // service's configuration says otherwise (use_reconcile_auto_clear).
    builders.make.ledger =
        [blocking](CheckedParts<nodes::LedgerNodeSpec, nodes::ledger::PreparedLedgerSettings> parts) -> NodePtr {
        // Reads the slot at construction, as the reconcile constructor does, so ledger and
        // reconcile nodes built while the slot holds one store work on the same data.
        return std::make_unique<nodes::ledger::LedgerNode>(std::move(parts.spec), std::move(parts.checked),
                                                           reconcile_store::reconcile_store_slot().get(), blocking);
    };
    // The empty function stands for "no configuration given". A later call replaces the whole
    // reconcile constructor, its executor included, so that caller has to pass the blocking
    // executor again.
    use_reconcile_auto_clear(builders, {}, blocking);
    // Until an engine hands its outbound environment (use_http_nodes): the
    // process-wide secret providers and variables, with no secret allowed,
    // on the process-wide pool start-up fills.
    builders.make.sql = [](nodes::sql::SqlNode node) -> NodePtr {
        // This constructor has no environment to resolve secrets or variables. The use_http_nodes
        // call below replaces it, so it remains in the table only if creating the default
        // environment fails; http, soap and email then stay empty and their nodes fail to build.
        return std::make_unique<nodes::sql::SqlRunNode>(std::move(node), nullptr);
    };
    // Until an engine hands its own, the nodes call out through an
    // environment with the default settings (every host denied).
    if (auto env = node_env::NodeEnv::create(node_env::ExecutorSettings{}))
        use_http_nodes(builders, nodes::http::http_node_shared(env->state->http));
    // Asks for the catalogue on each call and does not hold on to one, so the answer follows
    // whatever the process-wide catalogue is at the time of the build.
    builders.event_type_known = [](std::string_view type) { return events::event_catalogue()->get(type) != nullptr; };
    builders.make.event = [](CheckedParts<nodes::EventNodeSpec, nodes::event::EventNodeTemplates> parts) -> NodePtr {
        return std::make_unique<nodes::event::EventNode>(parts.spec, std::move(parts.checked));
    };
    builders.make.validate = [](nodes::ValidateNodeSpec spec) -> NodePtr {
        return std::make_unique<nodes::validate::ValidateNode>(std::move(spec), events::event_catalogue());
    };
    builders.make.lookup = [](LookupParts parts) -> NodePtr {
        // The runner comes from the parts, not from a capture. Changing builders.blocking
        // therefore affects lookup nodes built later, while dedupe, verify, approve and ledger
        // keep the executor captured when the table was filled.
        return std::make_unique<nodes::lookup::LookupNode>(std::move(parts.spec), std::move(parts.key),
                                                           std::move(parts.set), lookups::lookup_store(),
                                                           std::move(parts.blocking));
    };
    return builders;
}

// Replaces the http, soap, email and sql constructors together with the OpenAPI question, so all
// of them answer from the same environment. Calling it again swaps the whole set for nodes built
// from then on.
void use_http_nodes(NodeBuilders& builders, nodes::http::HttpNodeShared shared) {
    builders.make.http = [shared](nodes::http::HttpNodeConfig config) -> NodePtr {
        return std::make_unique<nodes::http::HttpNode>(std::move(config), shared);
    };
    // Copies the function assigned just above, so it must come after it. Replacing make.http alone
    // later would leave soap on the earlier one.
    builders.make.soap = builders.make.http;
    // The email node renders and resolves through the same environment.
    builders.make.email = [env = shared.env](EmailParts parts) -> NodePtr {
        return std::make_unique<nodes::email::EmailNode>(std::move(parts.spec), parts.security, env);
    };
    // So do the sql node's `${secret:...}` and `${var:...}` parameters, under
    // the same allowlist.
    builders.make.sql = [env = shared.env](nodes::sql::SqlNode node) -> NodePtr {
        return std::make_unique<nodes::sql::SqlRunNode>(std::move(node), env);
    };
    // A missing registry answers false before it is dereferenced, so every reference counts as
    // unresolved. The operation itself is dropped; the caller learns only whether it exists.
    builders.openapi_operation = [registry = shared.openapi](std::string_view document, std::string_view operation) {
        return registry && registry->operation(document, operation).has_value();
    };
}

void use_reconcile_auto_clear(NodeBuilders& builders, std::function<bool()> auto_clear,
                              boost::asio::any_io_executor blocking) {
    // The constructor runs once per reconcile node, so the captures are copied into fresh services
    // each time and never moved out; moving them would leave the second node without its function
    // or executor.
    builders.make.reconcile =
        [auto_clear = std::move(auto_clear), blocking = std::move(blocking)](
            CheckedParts<nodes::ReconcileNodeSpec, nodes::reconcile::PreparedReconcileSettings> parts) -> NodePtr {
        nodes::reconcile::ReconcileServices services;
        services.store = reconcile_store::reconcile_store_slot().get();
        // Hands over the function, not its answer, so a changed configuration can take effect
        // without building the node again.
        services.auto_clear = auto_clear;
        services.blocking = blocking;
        return std::make_unique<nodes::reconcile::ReconcileNode>(std::move(parts.spec), std::move(parts.checked),
                                                                 std::move(services));
    };
}

// Makes the sftp kind available. Each node gets its own copy of the shared part, and the
// constructor keeps one for the next node.
void use_sftp_nodes(NodeBuilders& builders, nodes::sftp::SftpNodeShared shared) {
    builders.make.sftp = [shared = std::move(shared)](SftpParts parts) -> NodePtr {
        return std::make_unique<nodes::sftp::SftpNode>(std::move(parts.spec), parts.format, parts.overwrite, shared);
    };
}

// Binds the constructor to one flow's targets and keeps them alive as long as it exists. The
// caller has to store the result in make.sink before build_sink_node is used, or that build fails
// as not available.
Make<SinkParts> sink_node_constructor(std::shared_ptr<const nodes::sink::SinkTargets> targets) {
    return [targets = std::move(targets)](SinkParts parts) -> NodePtr {
        return std::make_unique<nodes::sink::SinkNode>(std::move(parts.id), parts.kinds, parts.on_error, targets);
    };
}

// The type held by the setting picks the overload. A filter setting, for example, has its
// condition compiled, goes through construct and comes back as a FilterNode, or as the first error
// on that way.
NodeBuilt build_node(const nodes::NodeSpec& spec, ScriptLimits js, const NodeBuilders& builders) {
    return std::visit(KindBuild{builders, js}, spec);
}

// Turns the sink names into flags without checking them, which is why the names must have been
// checked before. The only error it can return itself is the missing constructor.
NodeBuilt build_sink_node(const nodes::SinkNodeSpec& spec, const NodeBuilders& builders) {
    SinkParts parts{spec.id, sinks::sink_kind_flags(spec.sinks), nodes::sink::sink_on_error(spec.on_error)};
    return construct(builders.make.sink, spec.id, nodes::NodeKind::sink, std::move(parts));
}

}  // namespace kelm::pipeline::compile
