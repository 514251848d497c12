#include "engine/deploy/flow_load.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text_file.hpp"
#include "engine/deploy/flow_file.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/executor/release_manager.hpp"
#include "engine/pipelines/pipeline_files.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "engine/seed/flow_seed.hpp"
#include "flow/records/on_pool.hpp"
#include "release/versions/version_hash.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::deploy {

namespace asio = boost::asio;
using release::versions::Defs;
using release::versions::VersionKind;
using release::versions::VersionMeta;
using release::versions::VersionStore;

std::optional<FlowSeed> seed_flow_from_config(const TransformConfig& transform, const std::filesystem::path& data_dir,
                                              const check::OpenOutputs& outputs) {
    std::vector<seed::PipelineFile> pipeline_files;
    for (auto& spec : load_pipeline_files(transform.pipelines_dir)) {
        std::string key = spec.id;
        pipeline_files.push_back({std::move(key), std::move(spec)});
    }
    auto seeded = seed::seed_flow_from_config(transform, data_dir, pipeline_files, outputs.sinks);
    return FlowSeed{std::move(seeded.flow), std::move(seeded.legacy_files)};
}

namespace {

enum class FileRead { missing, unreadable, loaded };

struct ReadOutcome {
    FileRead state = FileRead::missing;
    std::string error;
    std::optional<LoadedFlow> loaded;
};

ReadOutcome read_flow_json(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    auto text = core::read_file_bytes(path.string());
    if (!text) return {FileRead::unreadable, std::move(text.error().message), std::nullopt};
    auto flow = read_flow_file(*text);
    if (!flow) return {FileRead::unreadable, flow.error().message, std::nullopt};
    return {FileRead::loaded, {}, std::move(*flow)};
}

bool defines_routes(const TransformConfig& transform) {
    return transform.default_route.has_value() || !transform.sources.empty();
}

// A setting of a seeded node holding a value the secret registry knows: the
// seed substituted a secret, and the baseline must not store it.
struct SecretHit {
    std::string node_id;
    std::string key;
};

bool holds_secret(const nlohmann::json& value, const secrets::SecretRegistry& registry) {
    if (value.is_string()) return registry.scrub(value.get_ref<const std::string&>()).has_value();
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value.items()) {
            if (value.is_object() && registry.scrub(item.key()).has_value()) return true;
            if (holds_secret(item.value(), registry)) return true;
        }
    }
    return false;
}

std::vector<SecretHit> secrets_in(const model::FlowDoc& doc) {
    const auto& registry = secrets::secret_registry();
    std::vector<SecretHit> hits;
    for (const auto& node : doc.nodes)
        for (const auto& [key, value] : node.extra)
            if (holds_secret(value, registry)) hits.push_back({node.id, key});
    return hits;
}

std::int64_t now_ms() {
    return core::Instant::now().unix_millis();
}

// Compares the running document with the recorded history and records the
// baseline when its version has no row. Blocking.
void reconcile_history(VersionStore& store, const model::FlowDoc& doc, std::uint64_t version, bool seeded,
                       spdlog::logger& log) {
    const Defs defs = collect_version_definitions();
    const std::string hash = release::versions::version_hash(doc, defs);
    auto meta = store.meta(version);
    if (!meta) {
        log.error("versions.db unreadable: {}", meta.error().chain());
        return;
    }
    if (!*meta) {
        if (seeded) {
            const auto hits = secrets_in(doc);
            for (const auto& hit : hits)
                log.warn(
                    "baseline version not recorded: the seeded flow holds a secret value in node '{}' setting `{}`",
                    hit.node_id, hit.key);
            if (!hits.empty()) return;
        }
        VersionMeta row;
        row.number = version;
        row.deployed_at_ms = now_ms();
        row.actor = "system";
        row.message = seeded ? "seeded from the config" : "live when version history started";
        row.kind = VersionKind::baseline;
        row.hash = hash;
        row.nodes = doc.nodes.size();
        row.edges = doc.edges.size();
        if (auto recorded = store.record(row, doc, defs); !recorded)
            log.error("baseline version not recorded: {}", recorded.error().chain());
        return;
    }
    if ((*meta)->hash == hash) return;
    auto full = store.get(version);
    if (full && *full && release::versions::version_hash(doc, (*full)->defs) == (*meta)->hash) {
        log.info("app, event-type or lookup definitions changed since version {}; the next deploy records them",
                 version);
        return;
    }
    // The next deploy records one above every recorded number, not merely
    // above the live one.
    auto next = store.next_number(version);
    log.warn(
        "the live flow differs from the recorded version {} (edited outside the API?); the next deploy is "
        "recorded as version {}",
        version, next ? *next : version + 1);
}

}  // namespace

asio::awaitable<void> load_or_seed_flow(PipelineExecutor& engine, const FlowServices& services,
                                        const TransformConfig& transform, const std::filesystem::path& data_dir) {
    auto& log = *core::module_logger("kelm_loom::pipeline");
    auto& state = engine.flow_state();
    const std::filesystem::path path = state.keep_flow_path(data_dir / "flow.json");

    model::FlowDoc doc;
    std::uint64_t version = 1;
    bool seeded = false;
    auto read = read_flow_json(path);
    if (read.state == FileRead::unreadable) {
        log.error("{} is unreadable ({}); seeding from config instead. The file is kept as flow.json.bad",
                  path.string(), read.error);
        std::filesystem::path bad = path;
        bad.replace_extension("json.bad");
        std::error_code ignored;
        std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, ignored);
    }
    if (read.state == FileRead::loaded) {
        doc = std::move(read.loaded->flow);
        version = read.loaded->version;
        if (defines_routes(transform))
            log.info("flow.json is authoritative: the `transform` routes in the config are ignored");
    } else {
        seeded = true;
        auto seed = services.seed ? services.seed(transform, data_dir, services.outputs) : std::nullopt;
        if (seed) {
            doc = std::move(seed->flow);
            state.set_pending_legacy(std::move(seed->legacy_files));
        } else {
            state.set_pending_legacy({});
            log.info("nothing to seed from the config: the flow starts empty");
        }
    }

    doc.normalize();
    FlowRuntime rt = co_await FlowRuntime::load(engine, services, doc);
    for (const auto& issue : rt.issues)
        log.error("flow: {}{}", issue.node_id ? fmt::format("node '{}': ", *issue.node_id) : std::string(),
                  issue.message);

    const std::size_t installed = rt.pipelines.size();
    install_routes(engine, std::move(rt.pipelines), doc, services.mocks.get());
    install_webhooks(engine, std::move(rt.webhooks));

    auto shared_doc = std::make_shared<const model::FlowDoc>(std::move(doc));
    const auto release = state.release_manager();
    if (release && release->versions()) {
        auto history_job = [&] {
            reconcile_history(*release->versions(), *shared_doc, version, seeded, log);
            return true;
        };
        co_await records::on_pool(services.blocking, history_job);
    }

    if (services.refresh_views) services.refresh_views(*shared_doc);
    sync_flow_services(engine, std::move(rt.route_summary), version, shared_doc, seeded, rt.node_counters,
                       std::move(rt.with_packages));
    log.info("flow ready: {} source pipeline(s) installed (version {}{})", installed, version,
             seeded ? ", seeded from config" : "");
}

}  // namespace kelm::pipeline::deploy
