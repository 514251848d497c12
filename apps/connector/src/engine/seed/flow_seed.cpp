/*
 * Builds a flow document from layered route settings. Configured routes and pipelines are gathered
 * into one table first, then overlaid with pipeline files and the run-time edits, and only the
 * finished table is turned into graph nodes, so the order of those layers decides which setting
 * wins. A graph builder hands out node ids and keeps one sink node per kind, which lets routes
 * share sinks. Pipelines are seeded in two rounds, nodes before edges, because an edge can only be
 * drawn once both ends have their new ids. Layout comes last, since a node's column depends on the
 * complete set of edges.
 */
#include "engine/seed/flow_seed.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/module_logger.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/yaml_record.hpp"
#include "flow/model/route_def.hpp"
#include "nodes/node_spec.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::seed {

// The run-time edits file: an object, or an array of up to three values in
// this order.
struct RuntimeEdits {
    // An absent member leaves the configured value as it is; see apply_runtime_edits.
    std::optional<model::RouteDef> default_route;
    std::optional<model::RouteMap> routes;
    // A key present without a value means the pipeline was removed, which differs from a key that
    // is missing.
    std::optional<std::map<std::string, std::optional<PipelineSpec>>> custom;
};

}  // namespace kelm::pipeline::seed

namespace kelm::core {

// The specialization has to be declared before apply_runtime_edits asks for this type to be read,
// which is why the seed namespace is closed and reopened around it.
template <>
struct RecordInfo<pipeline::seed::RuntimeEdits> {
    using R = pipeline::seed::RuntimeEdits;
    static constexpr std::string_view name = "RuntimeEdits";
    static constexpr bool array_form = true;
    // The order of this list gives the positions in the array form, so moving or inserting an
    // entry changes how existing files are read. New members belong at the end.
    static inline const auto fields =
        FieldList{field("default", &R::default_route), field("routes", &R::routes), field("custom", &R::custom)};
};

}  // namespace kelm::core

namespace kelm::pipeline::seed {

namespace {

// The logger is made on the first call and held by the static, so the returned reference stays
// valid between calls.
spdlog::logger& seed_log() {
    static const auto log = core::module_logger("kelm_loom::pipeline::seed");
    return *log;
}

// Distance between neighbouring columns and rows on the canvas, used only by finish.
constexpr double kColumnWidth = 280.0;
constexpr double kRowHeight = 90.0;

// "dsl" for a backend that says so in any case and padding; "js" otherwise.
std::string backend_word(const std::optional<std::string>& backend) {
    if (backend && core::eq_ignore_ascii_case(core::trim_unicode(*backend), "dsl")) return "dsl";
    return "js";
}

// The settings of a transform that comes from a route. The backend is always written here, "js"
// when the route names none, whereas a pipeline's transform node gets one only if its
// specification has it.
nlohmann::json route_transform(const std::string& script, const std::string& on_error,
                               const std::optional<std::string>& backend) {
    return {{"script", script}, {"on_error", on_error}, {"backend", backend_word(backend)}};
}

// Applies the same emptiness tests as load_script_text. When this is true, that call returns
// either a text or an error, never "none", and the caller relies on it to tell a route's own
// script from the default one.
bool has_own_script(const RouteConfig& route) {
    return (route.script_inline && !core::is_blank(*route.script_inline)) || (route.script && !route.script->empty());
}

// Needs `pipeline_inline` or `pipeline` to be set, as the path is dereferenced unchecked; the
// caller tests this first. The inline form wins when both are given, and then no file is read.
Result<PipelineSpec> configured_pipeline(const SourceRouteConfig& route) {
    if (route.pipeline_inline) return PipelineSpec::to_flow(route.key, *route.pipeline_inline);
    const std::string& path = *route.pipeline;
    auto text = core::read_utf8_file(path);
    if (!text) return fail(fmt::format("read {}: {}", path, text.error().message));
    auto config = core::read_yaml_text<PipelineSpecConfig>(*text);
    if (!config) return fail(fmt::format("parse {}: {}", path, config.error().message));
    return PipelineSpec::to_flow(route.key, *config);
}

// The names cross over here: what the run-time edits call `script` is the inline text, and their
// `script_path` is the configuration's `script`.
RouteConfig route_of(const model::RouteDef& def) {
    return RouteConfig{
        .script = def.script_path, .script_inline = def.script, .sinks = def.sinks, .backend = def.backend};
}

// The merged routing while it is being collected. One key may be in both maps; the pipeline then
// wins when the nodes are seeded.
struct Routes {
    RouteConfig default_route;
    std::map<std::string, RouteConfig> scripts;
    std::map<std::string, PipelineSpec> pipelines;
    std::vector<std::filesystem::path> legacy_files;
};

// Overlays the edits on what the configuration gave, so it has to run after all other layers. An
// entry with a value replaces the whole route or pipeline of that key, not single members of it;
// an entry without one removes it.
void apply_runtime_edits(const std::filesystem::path& path, Routes& routes) {
    auto text = core::read_utf8_file(path.string());
    // A file that cannot be read counts as having no edits, which is the normal case when none
    // were ever made.
    if (!text) return;
    auto edits = core::read_json_text<RuntimeEdits>(*text);
    if (!edits) {
        seed_log().error("{} is unreadable ({}); its runtime pipeline edits are NOT migrated", path.string(),
                         edits.error().message);
        // Returning here also keeps the path out of `legacy_files`, so a file whose edits were not
        // taken over is not listed for setting aside.
        return;
    }
    if (edits->default_route) routes.default_route = route_of(*edits->default_route);
    if (edits->routes)
        for (const auto& [key, def] : *edits->routes) {
            if (def)
                routes.scripts.insert_or_assign(key, route_of(*def));
            else
                routes.scripts.erase(key);
        }
    if (edits->custom)
        for (const auto& [key, spec] : *edits->custom) {
            if (spec)
                routes.pipelines.insert_or_assign(key, *spec);
            else
                routes.pipelines.erase(key);
        }
    routes.legacy_files.push_back(path);
}

// Takes the set by value, so adding hub and push does not change the caller's.
std::vector<std::string> available_sinks(sinks::SinkKinds open) {
    open.set(sinks::SinkKind::hub);
    open.set(sinks::SinkKind::push);
    return sinks::sink_target_kind(open);
}

// The seeded nodes of one pipeline specification, with its pass nodes
// bridged to what follows them.
class PipelineWiring {
public:
    // Keeps a reference to the specification, which must outlive this object.
    explicit PipelineWiring(const PipelineSpec& spec) : spec_(spec) {}

    // Specification id to the graph ids made for it. It and the two sets below are filled by
    // seed_pipeline, and targets gives complete answers only after the last node has been entered.
    std::map<std::string, std::vector<std::string>> seeded;
    std::set<std::string> sinks;
    std::set<std::string> passes;

    // The seeded nodes a record sent to spec node `id` reaches first.
    std::vector<std::string> targets(const std::string& id) const {
        std::vector<std::string> out;
        std::set<std::string> visiting;
        collect(id, out, visiting);
        return out;
    }

private:
    // Appends to `out` in order of first mention, without repeats. For a pass node p with edges to
    // a and to a second pass node q, and q with an edge to b, asking for p gives the graph nodes
    // of a, then those of b. An id that is neither seeded nor a pass node adds nothing.
    void collect(const std::string& id, std::vector<std::string>& out, std::set<std::string>& visiting) const {
        if (!passes.contains(id)) {
            auto it = seeded.find(id);
            if (it == seeded.end()) return;
            for (const auto& node : it->second)
                if (std::ranges::find(out, node) == out.end()) out.push_back(node);
            return;
        }
        // A loop of pass nodes leads nowhere.
        if (!visiting.insert(id).second) return;
        // Only edges from the "out" port are followed; an edge leaving a pass node by another port
        // is not drawn at all.
        for (const auto& edge : spec_.edges)
            if (edge.from == id && edge.from_port == "out") collect(edge.to, out, visiting);
        // The set holds just the pass nodes on the current path, so one reached again by another
        // branch is not mistaken for a loop.
        visiting.erase(id);
    }

    const PipelineSpec& spec_;
};

}  // namespace

std::optional<std::string> seed_sink_node(std::string_view name) {
    // The parser takes a list of names, so the single name is wrapped in one.
    const std::array<std::string, 1> names{std::string(name)};
    const auto kind = sinks::sink_kind_flags(names).first();
    if (!kind) return std::nullopt;
    return std::string(sinks::sink_kind_word(*kind));
}

Result<std::optional<std::string>> load_script_text(const std::optional<std::string>& script_inline,
                                                    const std::optional<std::string>& script_path) {
    if (script_inline && !core::is_blank(*script_inline)) return *script_inline;
    if (!script_path || script_path->empty()) return std::optional<std::string>{};
    auto text = core::read_utf8_file(*script_path);
    if (!text) return fail(fmt::format("read script {}: {}", *script_path, text.error().message));
    // An empty file still counts as a script: the result holds an empty string, not "none".
    return std::optional<std::string>{std::move(*text)};
}

std::string SeedGraph::seed_node(std::string type, nlohmann::json settings) {
    model::FlowNode node;
    node.id = fmt::format("n{}", ++counter_);
    node.type = std::move(type);
    if (!settings.contains("x")) settings["x"] = 0;
    if (!settings.contains("y")) settings["y"] = 0;
    // Type and id have their own members; all other settings go to `extra`, position included.
    for (auto& [key, value] : settings.items()) node.extra.emplace(key, std::move(value));
    nodes_.push_back(std::move(node));
    // `node` has been moved from, so the id is read from the stored copy.
    return nodes_.back().id;
}

// The returned reference points into the edge vector, and a later call that adds an edge may
// invalidate it.
const model::FlowEdge& SeedGraph::add_edge(std::string from, std::string port, std::string to) {
    // A wire already drawn (a pass node bridged onto a target its
    // predecessor reaches directly) is drawn once: the flow check would leave
    // the second out with a warning about an edge nobody wrote. A seeded
    // flow is small, so the look is a plain scan.
    for (const auto& e : edges_)
        if (e.from == from && e.from_port == port && e.to == to) return e;
    model::FlowEdge edge;
    // Edges are never removed, so the size gives unique ids without gaps, even after a repeated
    // wire was skipped.
    edge.id = fmt::format("e{}", edges_.size() + 1);
    edge.from = std::move(from);
    edge.from_port = std::move(port);
    edge.to = std::move(to);
    edges_.push_back(std::move(edge));
    return edges_.back();
}

// Sharing is by kind rather than by the name as written, so names that mean the same kind lead to
// one node.
std::optional<std::string> SeedGraph::seed_sink_by_kind(std::string_view name) {
    auto kind = seed_sink_node(name);
    if (!kind) return std::nullopt;
    if (auto it = sink_nodes_.find(*kind); it != sink_nodes_.end()) return it->second;
    auto id = seed_node("sink", {{"sink", *kind}});
    sink_nodes_.emplace(*kind, id);
    return id;
}

std::vector<std::string> SeedGraph::resolve_route_sinks(std::span<const std::string> names) {
    std::vector<std::string> ids;
    for (const auto& name : names) {
        auto id = seed_sink_by_kind(name);
        if (!id) {
            seed_log().warn("seed: unknown sink '{}' ignored", name);
            continue;
        }
        if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(std::move(*id));
    }
    return ids;
}

// Specification ids are used only inside `wiring`; the graph gets fresh ids, so two pipelines may
// use the same ids without clashing.
Result<void> SeedGraph::seed_pipeline(const std::string& from, const PipelineSpec& spec) {
    PipelineWiring wiring(spec);
    for (const auto& node : spec.nodes) {
        const std::string id = node_spec_id(node);
        // Yields the graph nodes that stand for this one: none for a pass node, one for a
        // transform or other plain node, and for a sink one per known name.
        Result<std::vector<std::string>> seeded = std::visit(
            [&](const auto& settings) -> Result<std::vector<std::string>> {
                using S = std::decay_t<decltype(settings)>;
                if constexpr (std::is_same_v<S, nodes::PassNodeSpec>) {
                    wiring.passes.insert(id);
                    return std::vector<std::string>{};
                } else if constexpr (std::is_same_v<S, nodes::TransformNodeSpec>) {
                    auto script = load_script_text(settings.script_inline, settings.script);
                    if (!script) return fail(std::move(script.error()));
                    // A transform without a script ends the whole pipeline, not just this node.
                    if (!*script) return fail(fmt::format("transform '{}' has no script", id));
                    nlohmann::json values{{"script", std::move(**script)}};
                    if (settings.backend) values["backend"] = *settings.backend;
                    if (settings.on_error) values["on_error"] = *settings.on_error;
                    return std::vector<std::string>{seed_node("transform", std::move(values))};
                } else if constexpr (std::is_same_v<S, nodes::SinkNodeSpec>) {
                    wiring.sinks.insert(id);
                    std::vector<std::string> ids;
                    for (const auto& name : settings.sinks) {
                        auto kind = seed_sink_node(name);
                        if (!kind) {
                            seed_log().warn("seed: unknown sink '{}' ignored", name);
                            continue;
                        }
                        // A sink with its own `on_error` gets a private node, because the setting
                        // is stored on the node and would otherwise apply to each route that
                        // shares it. Repeated ids in this list do no harm, as the wiring drops
                        // them.
                        if (!settings.on_error)
                            ids.push_back(*seed_sink_by_kind(name));
                        else
                            ids.push_back(seed_node("sink", {{"sink", *kind}, {"on_error", *settings.on_error}}));
                    }
                    return ids;
                } else {
                    // Other kinds carry their settings over as they are. `type` and `id` are taken
                    // out because the flow node holds them itself, the id being a new one.
                    nlohmann::json values = core::to_json_value(node);
                    if (!values.is_object()) return fail("node is not an object");
                    values.erase("type");
                    values.erase("id");
                    const auto kind = nodes::node_kind_name(nodes::node_kind(node));
                    return std::vector<std::string>{seed_node(std::string(kind), std::move(values))};
                }
            },
            node);
        if (!seeded) return fail(std::move(seeded.error()));
        if (!wiring.passes.contains(id)) wiring.seeded.insert_or_assign(id, std::move(*seeded));
    }

    // Going through targets means an entry that is a pass node is bridged too. An entry that names
    // no node draws no edge.
    for (const auto& to : wiring.targets(spec.entry)) add_edge(from, "out", to);
    for (const auto& edge : spec.edges) {
        // Sinks end a path; a pass node's edges are bridged by its predecessors.
        if (wiring.sinks.contains(edge.from) || wiring.passes.contains(edge.from)) continue;
        auto it = wiring.seeded.find(edge.from);
        if (it == wiring.seeded.end()) continue;
        // A target can stand for several nodes: an edge into a sink that lists two kinds becomes
        // two edges from the same port.
        const auto targets = wiring.targets(edge.to);
        for (const auto& f : it->second)
            for (const auto& t : targets) add_edge(f, edge.from_port, t);
    }
    return {};
}

// Uses the builder up, since nodes and edges are moved into the document; hence the call on an
// rvalue only.
model::FlowDoc SeedGraph::finish() && {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < nodes_.size(); ++i) index.emplace(nodes_[i].id, i);
    std::vector<std::size_t> depth(nodes_.size(), 0);
    bool grew = true;
    // Depth is the longest way to a node, found by repeating until nothing changes. With n1 to n2,
    // n2 to n3 and n1 to n3, n3 ends at depth 2, not 1. The edge order may call for several
    // passes, but without a loop the node count is always enough; with a loop, depths would grow
    // for ever, and the same bound ends the search.
    for (std::size_t pass = 0; grew && pass < nodes_.size(); ++pass) {
        grew = false;
        for (const auto& edge : edges_) {
            auto from = index.find(edge.from);
            auto to = index.find(edge.to);
            if (from == index.end() || to == index.end()) continue;
            if (depth[from->second] + 1 > depth[to->second]) {
                depth[to->second] = depth[from->second] + 1;
                grew = true;
            }
        }
    }
    // All sinks share one column, one past the deepest other node. A source at depth 0 and a
    // transform at depth 1 put it at column 2, so x is 560.
    std::size_t sink_column = 1;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].type != "sink") sink_column = std::max(sink_column, depth[i] + 1);
    std::map<std::size_t, std::size_t> rows;  // column -> nodes placed there
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const std::size_t column = nodes_[i].type == "sink" ? sink_column : depth[i];
        // A new column starts at row 0. The second node placed in a column gets y 90, in order of
        // creation.
        const std::size_t row = rows[column]++;
        // Has to overwrite, because seed_node already stored a position.
        nodes_[i].extra.insert_or_assign("x", kColumnWidth * static_cast<double>(column));
        nodes_[i].extra.insert_or_assign("y", kRowHeight * static_cast<double>(row));
    }
    model::FlowDoc doc;
    doc.nodes = std::move(nodes_);
    doc.edges = std::move(edges_);
    doc.normalize();
    return doc;
}

SeededFlow seed_flow_from_config(const TransformConfig& transform, const std::filesystem::path& data_dir,
                                 std::span<const PipelineFile> pipeline_files, const sinks::SinkKinds& open) {
    Routes routes;
    routes.default_route = transform.default_route.value_or(RouteConfig{});
    for (const auto& route : transform.sources) {
        // Routes without a pipeline go to the script table, even when they have no script and set
        // only sinks.
        if (!route.pipeline_inline && !route.pipeline) {
            routes.scripts.insert_or_assign(route.key, RouteConfig{.script = route.script,
                                                                   .script_inline = route.script_inline,
                                                                   .sinks = route.sinks,
                                                                   .backend = route.backend});
            continue;
        }
        auto spec = configured_pipeline(route);
        if (!spec) {
            seed_log().warn("seed: pipeline '{}' skipped: {}", route.key, spec.error().message);
            continue;
        }
        routes.pipelines.insert_or_assign(route.key, std::move(*spec));
    }
    // After the configured routes, so a pipeline file replaces a configured pipeline of the same
    // key.
    for (const auto& file : pipeline_files) routes.pipelines.insert_or_assign(file.key, file.spec);
    // Switching transforms off removes scripts only; sinks and pipelines stay in the table.
    if (!transform.enabled) {
        // Before the run-time edits: scripts given there are kept.
        routes.default_route.script.reset();
        routes.default_route.script_inline.reset();
        for (auto& [key, route] : routes.scripts) {
            route.script.reset();
            route.script_inline.reset();
        }
    }
    apply_runtime_edits(data_dir / "pipelines.runtime.json", routes);
    // With an error code the existence test does not throw, and a path that cannot be examined
    // counts as absent.
    std::error_code ec;
    if (const auto layout = data_dir / "flows.layout.json"; std::filesystem::exists(layout, ec))
        routes.legacy_files.push_back(layout);

    const RouteConfig& def = routes.default_route;
    // An empty `sinks` list is kept and means no sinks; only a missing one selects the available
    // kinds.
    const std::vector<std::string> default_sinks = def.sinks ? *def.sinks : available_sinks(open);
    std::optional<std::string> default_script;
    if (auto script = load_script_text(def.script_inline, def.script); !script)
        seed_log().error("seed: default script unusable ({}); the default route is plain pass-through",
                         script.error().message);
    else
        default_script = std::move(*script);

    SeedGraph graph;
    bool default_is_pipeline = false;
    // Stays unset when the default is a pipeline or has no script, and then no route can share it.
    std::optional<std::string> default_transform;
    const nlohmann::json default_source{{"match", "*"}, {"label", "default"}};
    if (auto it = routes.pipelines.find("__default__"); it != routes.pipelines.end()) {
        default_is_pipeline = true;
        // Taken out of the table so that the last loop does not seed it a second time under the
        // literal key.
        const PipelineSpec spec = std::move(it->second);
        routes.pipelines.erase(it);
        const auto source = graph.seed_node("source", default_source);
        if (auto attached = graph.seed_pipeline(source, spec); !attached)
            seed_log().error("seed: default pipeline skipped: {}", attached.error().message);
    } else {
        // `last` is the node the sinks hang on: the source itself, or the transform when there is
        // a script.
        std::string last = graph.seed_node("source", default_source);
        if (default_script) {
            const auto node =
                graph.seed_node("transform", route_transform(*default_script, transform.on_error, def.backend));
            graph.add_edge(last, "out", node);
            default_transform = last = node;
        }
        for (const auto& sink : graph.resolve_route_sinks(default_sinks)) graph.add_edge(last, "out", sink);
    }

    for (const auto& [key, route] : routes.scripts) {
        // A pipeline for the same key takes the whole route, and the last loop seeds it.
        if (routes.pipelines.contains(key)) continue;
        std::optional<std::string> own_script;
        if (has_own_script(route)) {
            auto script = load_script_text(route.script_inline, route.script);
            if (!script) {
                seed_log().error("seed: route '{}' skipped ({}); it falls back to the default", key,
                                 script.error().message);
                // The script is loaded before the source is made, so a skipped route leaves no
                // source node behind to claim its key.
                continue;
            }
            own_script = std::move(*script);
        }
        const auto source = graph.seed_node("source", {{"match", key}});
        std::string last = source;
        // Sharing is possible only if both script and sinks are the default's. Without a default
        // transform the route goes on below and is wired straight from its source to the sinks.
        if (!own_script && !route.sinks && !default_is_pipeline && default_transform) {
            // The route shares the default's transform and sinks.
            graph.add_edge(source, "out", *default_transform);
            continue;
        }
        if (own_script) {
            last = graph.seed_node("transform", route_transform(*own_script, transform.on_error, route.backend));
            graph.add_edge(source, "out", last);
        } else if ((route.sinks || default_is_pipeline) && default_script) {
            // The route runs the default script in a transform of its own: wired to the shared
            // one, its records would also reach the default's sinks. The backend is the default's
            // as well, since it belongs to the script.
            last = graph.seed_node("transform", route_transform(*default_script, transform.on_error, def.backend));
            graph.add_edge(source, "out", last);
        }
        const auto& names = route.sinks ? *route.sinks : default_sinks;
        for (const auto& sink : graph.resolve_route_sinks(names)) graph.add_edge(last, "out", sink);
    }

    // The map is ordered by key, so the same configuration gives the same node ids each time. One
    // failed pipeline is logged and the others are still seeded.
    for (const auto& [key, spec] : routes.pipelines) {
        const auto source = graph.seed_node("source", {{"match", key}});
        if (auto attached = graph.seed_pipeline(source, spec); !attached)
            seed_log().error("seed: pipeline '{}' skipped: {}", key, attached.error().message);
    }

    return SeededFlow{std::move(graph).finish(), std::move(routes.legacy_files)};
}

}  // namespace kelm::pipeline::seed
