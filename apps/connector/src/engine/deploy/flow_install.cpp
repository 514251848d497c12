#include "engine/deploy/flow_install.hpp"

#include <nlohmann/json.hpp>

#include "events/catalogue_definitions.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::pipeline::deploy {

void install_routes(PipelineExecutor& engine, executor::PipelineMap pipelines, const model::FlowDoc& flow,
                    const MockServices* mocks) {
    if (mocks) {
        const auto it = flow.extra.find("mocks");
        mocks->install_flow_mocks(it != flow.extra.end() ? &it->second : nullptr);
    }
    engine.install_pipelines(std::move(pipelines));
}

void install_webhooks(PipelineExecutor& engine, std::vector<sources::webhook::WebhookRoute> routes) {
    engine.flow_state().webhooks().install(std::move(routes));
}

void sync_flow_services(PipelineExecutor& engine, executor::RouteSummary route_summary, std::uint64_t version,
                        std::shared_ptr<const model::FlowDoc> flow, bool seeded,
                        std::shared_ptr<const executor::NodeCounterMap> node_counters,
                        std::shared_ptr<const model::FlowDoc> with_packages) {
    engine.flow_state().publish(std::make_shared<const executor::LiveFlow>(
        executor::LiveFlow{std::move(route_summary), version, std::move(flow), seeded, std::move(node_counters),
                           std::move(with_packages)}));
}

release::versions::Defs collect_version_definitions() {
    events::CatalogueDefinitions catalogue(events::event_catalogue());
    lookups::LookupDefinitions tables(lookups::lookup_store());
    const auto apps = release::versions::apps_definitions();
    return release::versions::collect_definitions({.events = &catalogue, .lookups = &tables, .apps = apps.get()});
}

Result<DefinitionsUndo> apply_version_definitions(const release::versions::Defs& defs) {
    events::CatalogueDefinitions catalogue(events::event_catalogue());
    lookups::LookupDefinitions tables(lookups::lookup_store());
    auto apps = release::versions::apps_definitions();
    release::versions::ReplacedDefinitions replaced;
    if (auto applied = release::versions::apply_definitions(
            defs, {.events = &catalogue, .lookups = &tables, .apps = apps.get()}, &replaced);
        !applied)
        return fail(std::move(applied.error()));
    if (!replaced.apps) return DefinitionsUndo();
    return DefinitionsUndo([apps = std::move(apps), replaced = std::move(replaced)] {
        return release::versions::restore_definitions(replaced, apps.get());
    });
}

}  // namespace kelm::pipeline::deploy
