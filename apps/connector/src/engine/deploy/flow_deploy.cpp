#include "engine/deploy/flow_deploy.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/atomic_file.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text_clean.hpp"
#include "engine/deploy/flow_file.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/records/on_pool.hpp"
#include "release/versions/version_hash.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::pipeline::deploy {

namespace asio = boost::asio;
using release::versions::VersionMeta;
using release::versions::VersionStore;

namespace {

DeployError failed(std::string message) {
    DeployError e;
    e.kind = DeployError::Kind::failed;
    e.message = std::move(message);
    return e;
}

// Sets aside the legacy pipeline files the seed read; each is tried once.
void set_aside_legacy(std::vector<std::filesystem::path> files, spdlog::logger& log) {
    for (const auto& path : files) {
        std::filesystem::path moved = path;
        moved += ".migrated";
        std::error_code ec;
        std::filesystem::rename(path, moved, ec);
        if (ec)
            log.warn("could not set aside {}: {}", path.string(), ec.message());
        else
            log.info("legacy {} migrated into flow.json (kept as .migrated)", path.string());
    }
}

// A deploy refused after its definitions were applied leaves the instance's
// apps document as it found it, not as the refused version has it.
asio::awaitable<void> put_back_definitions(const FlowServices& services, const DefinitionsUndo& undo,
                                           spdlog::logger& log) {
    if (!undo) co_return;
    Result<void> restored;
    try {
        restored = co_await records::on_pool(services.blocking, undo);
    } catch (const std::exception& ex) {
        restored = fail(ex.what());
    }
    if (!restored) log.error("the refused deploy's definitions could not be put back: {}", restored.error().chain());
}

}  // namespace

DeployRequest DeployRequest::import_(model::FlowDoc flow, std::string_view actor, std::optional<std::string> message) {
    DeployRequest request;
    request.flow = std::move(flow);
    request.actor = core::clean_line(actor);
    request.message = std::move(message);
    request.kind = VersionKind::import_;
    return request;
}

// GCC 12 at the sanitizers' -O1 pairs Asio's recycling frame allocator with
// its sized delete on this frame's cleanup path and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<DeployResult> deploy_flow(PipelineExecutor& engine, const FlowServices& services,
                                          DeployRequest request) {
    auto& log = *core::module_logger("kelm_loom::pipeline");
    auto& state = engine.flow_state();
    const auto release = state.release_manager();

    // Refused before waiting for the lock: rollbacks and approved promotions
    // are the only ways into a protected environment.
    if (release && (request.kind == VersionKind::deploy || request.kind == VersionKind::import_)) {
        if (auto env = release->protected_environment()) {
            DeployError e;
            e.kind = DeployError::Kind::protected_env;
            e.environment = std::move(*env);
            co_return std::unexpected(std::move(e));
        }
    }

    const auto permit = co_await state.deploy_lock().acquire();
    if (!permit) {
        // A cancelled wait holds no lock: going on could race another deploy.
        DeployError e;
        e.message = "deploy cancelled while waiting for another deploy to finish";
        co_return std::unexpected(std::move(e));
    }

    const auto live = state.live();
    model::FlowDoc doc = std::move(request.flow);
    if (request.keep_live_members) doc.extra = live->flow ? live->flow->extra : decltype(doc.extra){};
    doc.normalize();

    if (request.if_version && *request.if_version != live->version) {
        DeployError e;
        e.kind = DeployError::Kind::conflict;
        e.live_version = live->version;
        co_return std::unexpected(std::move(e));
    }

    DefinitionsUndo undo_definitions;
    if (request.apply_definitions) {
        // Applied definitions change the instance: a caller going away from
        // here on must not leave them in place without the deploy or its
        // undo, so the rest runs to its end.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        Result<DefinitionsUndo> applied;
        try {
            applied = co_await records::on_pool(services.blocking, std::move(request.apply_definitions));
        } catch (const std::exception& ex) {
            applied = fail(ex.what());
        }
        if (!applied) {
            DeployError e;
            e.kind = DeployError::Kind::definitions;
            e.message = applied.error().chain();
            co_return std::unexpected(std::move(e));
        }
        undo_definitions = std::move(*applied);
    }

    FlowRuntime rt = co_await FlowRuntime::load(engine, services, doc);
    if (!rt.issues.empty()) {
        co_await put_back_definitions(services, undo_definitions, log);
        DeployError e;
        e.kind = DeployError::Kind::invalid;
        e.issues = std::move(rt.issues);
        e.warnings = std::move(rt.warnings);
        co_return std::unexpected(std::move(e));
    }

    // From here on the deploy changes things: a caller that goes away (an
    // MCP client gone) must not leave a recorded version that never went
    // live, or a live one without its pruning and commit.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

    // One above the live version and every recorded one: a flow.json that
    // is missing, bare or restored by hand never meets a recorded number.
    const std::shared_ptr<VersionStore> store = release ? release->versions() : nullptr;
    std::uint64_t number = live->version + 1;
    if (store) {
        auto next_job = [&] { return store->next_number(live->version); };
        auto next = co_await records::on_pool(services.blocking, next_job);
        if (!next) {
            co_await put_back_definitions(services, undo_definitions, log);
            co_return std::unexpected(failed(next.error().chain()));
        }
        number = *next;

        VersionMeta meta;
        meta.number = number;
        meta.deployed_at_ms = core::Instant::now().unix_millis();
        meta.actor = request.actor;
        meta.message = request.message;
        meta.kind = request.kind;
        meta.nodes = doc.nodes.size();
        meta.edges = doc.edges.size();
        meta.rollback_of = request.rollback_of;
        meta.source = request.source;
        meta.co_authors = request.co_authors;
        auto record_job = [&] {
            const auto defs = collect_version_definitions();
            meta.hash = release::versions::version_hash(doc, defs);
            return store->record(meta, doc, defs);
        };
        auto recorded = co_await records::on_pool(services.blocking, record_job);
        if (!recorded) {
            co_await put_back_definitions(services, undo_definitions, log);
            co_return std::unexpected(failed(recorded.error().chain()));
        }
    }

    const auto path = state.flow_path();
    auto write_job = [&]() -> Result<void> {
        if (!path) return fail("the flow was never loaded, so there is no flow.json to write");
        return core::write_file_atomic(*path, flow_file_text(number, doc));
    };
    auto written = co_await records::on_pool(services.blocking, write_job);
    if (!written) {
        // The row goes again, whatever its removal answers.
        auto undo_job = [&] { return store->remove(number); };
        if (store) (void)co_await records::on_pool(services.blocking, undo_job);
        co_await put_back_definitions(services, undo_definitions, log);
        co_return std::unexpected(failed(fmt::format("could not write flow.json: {}", written.error().chain())));
    }

    const std::size_t routes = rt.route_summary.size();
    install_routes(engine, std::move(rt.pipelines), doc, services.mocks.get());
    install_webhooks(engine, std::move(rt.webhooks));
    if (services.refresh_views) services.refresh_views(doc);
    sync_flow_services(engine, std::move(rt.route_summary), number,
                       std::make_shared<const model::FlowDoc>(std::move(doc)), false, rt.node_counters,
                       std::move(rt.with_packages));

    // The one line an operator finds in the log for each change of the flow.
    log.info("flow deployed by {}: version {} is live ({} source pipeline(s), {} warning(s))",
             request.actor.empty() ? std::string("an unnamed caller") : request.actor, number, routes,
             rt.warnings.size());
    set_aside_legacy(state.take_pending_legacy(), log);
    state.deploy_notifications().publish(number);

    DeployOutcome outcome{number, std::move(rt.warnings), live};
    if (store) {
        if (const auto keep = release->keep()) {
            auto prune_job = [&] { return store->prune(*keep, number); };
            auto pruned = co_await records::on_pool(services.blocking, prune_job);
            if (pruned && *pruned > 0)
                log.info("version history: pruned {} version(s) beyond versions.keep = {}", *pruned, *keep);
        }
        if (const GitAutoCommit* commit = release->auto_commit()) {
            Result<std::optional<std::string>> committed;
            try {
                auto commit_job = [commit, number] { return (*commit)(number); };
                committed = co_await records::on_pool(services.blocking, commit_job);
            } catch (const std::exception& e) {
                committed = fail(e.what());
            }
            if (!committed)
                outcome.warnings.push_back(
                    model::FlowWarning::on_flow(fmt::format("git auto-commit failed: {}", committed.error().chain())));
            else if (*committed)
                core::module_logger("kelm_loom::release::export")
                    ->info("version {} committed to git ({})", number, **committed);
        }
    }
    co_return outcome;
}
#pragma GCC diagnostic pop

}  // namespace kelm::pipeline::deploy
