/*
 * Judges a package payload in two stages and returns one error or none. The first stage goes
 * through the manifest and then the contents, and the helpers append their texts to one shared
 * list, so a single run reports faults from all over the package. A requirement the running
 * program does not meet ends the run between manifest and contents. Only a payload whose list
 * stayed empty reaches the second stage, where each sub-flow is called from a small probe flow and
 * the flow checks run on the expanded result.
 */
#include "package_tools/package_checks.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/text.hpp"
#include "examples/example.hpp"
#include "examples/example_render.hpp"
#include "flow/control/subflow_check.hpp"
#include "flow/model/flow_helpers.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "packages/installed_packages.hpp"
#include "packages/installed_subflows.hpp"
#include "packages/subflow_refs.hpp"
#include "release/event_type.hpp"

namespace kelm::package_tools {

namespace {

using packages::Payload;
using packages::Subflow;
using pipeline::model::FlowDoc;
using pipeline::model::FlowNode;
using Problems = std::vector<std::string>;

// Characters, not bytes: the texts read as UTF-8.
std::size_t char_count(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a character counts
    // once, at its lead byte. The two bytes C3 A4 mask to C0 and 80 and count as 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Compares ASCII ranges directly, so the locale plays no part and bytes of multi-byte characters
// are refused.
bool lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `longest` is in bytes, which equals characters for an id that passes, since non-ASCII bytes are
// refused. The first character must be a letter or digit, so "_x" fails even with `underscore`
// set. The empty test has to stay ahead of front(), which is undefined on an empty view.
bool is_id(std::string_view id, std::size_t longest, bool underscore) {
    if (id.empty() || id.size() > longest || !lower_or_digit(id.front())) return false;
    return std::all_of(id.begin(), id.end(),
                       [&](char c) { return lower_or_digit(c) || c == '-' || (underscore && c == '_'); });
}

bool is_content_id(std::string_view id) {
    return is_id(id, 64, true);
}

// Reports in list order. A malformed id never enters `seen`, so repeating it gives the rule text
// again and not a duplicate. A valid id is reported once for each repeat: a, a, a gives two
// problems.
void check_content_ids(Problems& problems, std::string_view kind, const std::vector<std::string>& ids) {
    std::set<std::string, std::less<>> seen;
    for (const auto& id : ids) {
        if (!is_content_id(id)) {
            problems.push_back(fmt::format(
                "{} id '{}' must be 1-64 characters of a-z, 0-9, '-' or '_' and start with a letter or digit", kind, id));
        } else if (!seen.insert(id).second) {
            problems.push_back(fmt::format("duplicate {} id '{}'", kind, id));
        }
    }
}

// Gives at most one problem per field. Blankness is judged on the trimmed value but length on the
// raw one, so 120 characters and a trailing space count as 121 and are too long for a limit of
// 120.
void check_text_field(Problems& problems, std::string_view field, const std::string& value, std::size_t longest) {
    if (core::trim_unicode(value).empty()) {
        problems.push_back(fmt::format("{} is required", field));
    } else if (char_count(value) > longest) {
        problems.push_back(fmt::format("{} is longer than {} characters", field, longest));
    }
}

// Decides how check_subflow treats a node: `call` must carry `calls`, `entry` gets a message of
// its own, and `unknown` catches each type not named in node_kind.
enum class NodeKind { allowed, call, entry, unknown };

NodeKind node_kind(std::string_view type) {
    // Built once, on the first call; std::less<> lets contains() take the string_view without
    // building a string. `subflow_in` and `subflow_out` are allowed here because check_subflow
    // limits their number itself. A new node type must be added here, or packages using it are
    // refused as unknown.
    static const std::set<std::string, std::less<>> allowed = {
        "map",    "sql",     "http",    "soap",     "sftp",      "join",      "sink",       "email",
        "event",  "filter",  "branch",  "dedupe",   "ledger",    "lookup",    "verify",     "printer",
        "approve", "comment", "validate", "transform", "reconcile", "subflow_in", "subflow_out"};
    if (type == "subflow") return NodeKind::call;
    if (allowed.contains(type)) return NodeKind::allowed;
    if (type == "source" || type == "link_in" || type == "link_out") return NodeKind::entry;
    return NodeKind::unknown;
}

// Looks at one sub-flow by itself: that `calls` is filled in is checked here, but whether its
// target exists is left to call_test. The texts do not name the sub-flow; validate_package puts
// the prefix in front. Nodes must be read before edges, because the edge check needs the complete
// id set.
Problems check_subflow(const Subflow& subflow) {
    Problems problems;
    if (core::trim_unicode(subflow.title).empty()) problems.emplace_back("title is required");
    std::set<std::string, std::less<>> ids;
    std::size_t ins = 0;
    std::size_t outs = 0;
    for (const auto& value : subflow.nodes) {
        auto node = core::read_json_value<FlowNode>(value);
        // A node that cannot be read is skipped whole: it adds no id and no input or output count,
        // so edges that name it are reported as well.
        if (!node) {
            problems.push_back("a node is malformed: " + node.error().with_path());
            continue;
        }
        // A refused id is not put into `ids`, so edges that name it also count as unknown. With a
        // node "a#b", the edges in -> a#b and a#b -> out add two more problems.
        if (node->id.empty() || node->id.find("::") != std::string::npos || node->id.find('#') != std::string::npos) {
            problems.push_back(
                fmt::format("node id '{}' must be non-empty and contain neither '::' nor '#'", node->id));
        } else if (!ids.insert(node->id).second) {
            problems.push_back(fmt::format("duplicate node id '{}'", node->id));
        }
        // The type is checked even when the id was refused, so one node can give two problems.
        switch (node_kind(node->type)) {
            case NodeKind::entry:
                problems.push_back(fmt::format("node '{}' is a `{}`: a sub-flow cannot contain entry or link nodes",
                                               node->id, node->type));
                break;
            case NodeKind::unknown:
                problems.push_back(fmt::format("node '{}' has unknown type '{}'", node->id, node->type));
                break;
            case NodeKind::call: {
                auto calls = node->extra.find("calls");
                // The order of the tests matters: the iterator is compared with end() before it is
                // used, and is_string() comes before get_ref, which throws on another type. An
                // absent, non-string or blank `calls` all give the same text.
                if (calls == node->extra.end() || !calls->second.is_string() ||
                    core::trim_unicode(calls->second.get_ref<const std::string&>()).empty()) {
                    problems.push_back(fmt::format("call node '{}' needs `calls`", node->id));
                }
                break;
            }
            case NodeKind::allowed:
                break;
        }
        // Counted by type alone, so an input or output node with a bad or duplicate id still
        // counts and does not also cause a complaint about the number.
        if (node->type == "subflow_in") ++ins;
        if (node->type == "subflow_out") ++outs;
    }
    if (ins != 1 || outs != 1) {
        problems.push_back(
            fmt::format("needs exactly one `subflow_in` and one `subflow_out` (has {} and {})", ins, outs));
    }
    for (const auto& value : subflow.edges) {
        auto edge = core::read_json_value<pipeline::model::FlowEdge>(value);
        if (!edge) {
            problems.push_back("an edge is malformed: " + edge.error().with_path());
            continue;
        }
        // Each end is tested separately, so an edge with two unknown ends gives two problems.
        for (const auto* end : {&edge->from, &edge->to}) {
            if (!ids.contains(*end)) problems.push_back(fmt::format("an edge refers to unknown node '{}'", *end));
        }
    }
    return problems;
}

void check_openapi(Problems& problems, const Payload& payload) {
    // A local registry that goes away on return; it is used to find out whether each spec can be
    // indexed.
    pipeline::openapi::OpenApiRegistry scratch;
    for (const auto& entry : payload.contents.openapi) {
        const auto version = entry.spec.is_object() ? entry.spec.find("openapi") : entry.spec.end();
        // Evaluated left to right, so `version` is read only once it is known to exist and to be a
        // string. "3.1.0" passes; "3", "2.0" and the number 3.0 do not.
        const bool three = entry.spec.is_object() && version != entry.spec.end() && version->is_string() &&
                           version->get_ref<const std::string&>().size() >= 2 &&
                           version->get_ref<const std::string&>().starts_with("3.");
        if (!three) {
            problems.push_back(fmt::format("openapi '{}': `spec.openapi` must be a 3.x version string", entry.id));
            continue;
        }
        // The entries share one registry and are keyed by package name and entry id, as in
        // com.example.pack.orders.
        if (auto indexed = scratch.register_spec(payload.manifest.name + "." + entry.id, entry.spec); !indexed)
            problems.push_back(fmt::format("openapi '{}': {}", entry.id, indexed.error().message));
    }
}

// Ids are gathered while the examples are read and checked after the loop, so id problems come
// after all read and render problems. An unreadable example has no id to offer and takes no part
// in the id check.
void check_examples(Problems& problems, const Payload& payload) {
    std::vector<std::string> ids;
    for (const auto& value : payload.contents.examples) {
        auto example = examples::Example::from_value(value);
        if (!example) {
            problems.push_back("example: " + example.error().with_path());
            continue;
        }
        // A trial rendering whose result is dropped; only its failure counts. The id is still
        // collected afterwards, so a failed rendering does not hide a duplicate.
        if (auto rendered = examples::render_example(*example, {}, true, example->id); !rendered)
            problems.push_back(fmt::format("example '{}': {}", example->id, rendered.error().message));
        ids.push_back(example->id);
    }
    check_content_ids(problems, "example", ids);
}

void check_apps(Problems& problems, const Payload& payload) {
    std::set<std::string, std::less<>> seen;
    for (const auto& app : payload.contents.apps) {
        // Only `id` is examined here; other fields of an app definition are not looked at. An
        // entry that is not an object, or whose `id` is not a string, gets the same text as one
        // without an `id`.
        const auto id = app.is_object() ? app.find("id") : app.end();
        if (!app.is_object() || id == app.end() || !id->is_string()) {
            problems.emplace_back("an app definition has no `id`");
            continue;
        }
        const auto& text = id->get_ref<const std::string&>();
        // Stricter than the other ids: at most 48 characters and no underscore.
        if (!is_id(text, 48, false)) {
            problems.push_back(fmt::format("app id '{}' is not valid (a-z, 0-9, '-')", text));
        } else if (!seen.insert(text).second) {
            problems.push_back(fmt::format("duplicate app id '{}'", text));
        }
    }
}

void check_events(Problems& problems, const Payload& payload) {
    std::set<std::string, std::less<>> seen;
    for (const auto& value : payload.contents.events) {
        auto type = core::read_json_value<release::EventType>(value);
        if (!type) {
            problems.push_back("event type: " + type.error().with_path());
        } else if (!seen.insert(type->name).second) {
            problems.push_back(fmt::format("duplicate event type '{}'", type->name));
        }
    }
}

// Each sub-flow called from a probe flow, expanded with this package alone
// and checked like a deployed flow; what is left resolves against the
// installed packages.
Problems call_test(const Payload& payload) {
    // Presents the payload as if it were installed under its own name, so that the `pkg:`
    // reference in the probe finds it. The payload is copied, which leaves the caller's object
    // untouched.
    auto self = std::make_shared<packages::InstalledPackage>();
    self->record.manifest = payload.manifest;
    self->payload = std::make_shared<const Payload>(payload);
    const packages::PackageMap map{{payload.manifest.name, self}};
    const packages::InstalledSubflows installed;

    // A set, so equal texts collapse into one and the result comes out sorted by text instead of
    // in package order.
    std::set<std::string> problems;
    for (const auto& subflow : payload.contents.subflows) {
        FlowDoc probe;
        pipeline::model::FlowMeta main;
        main.id = "main";
        main.name = "check";
        probe.flows.push_back(std::move(main));
        // The smallest flow around a call: source s, call c and sink k in one line. For the
        // sub-flow enrich of com.example.pack, `calls` becomes "pkg:com.example.pack/enrich".
        probe.nodes.push_back(probe_node("s", "source", {{"match", "pkg-check:*"}}));
        probe.nodes.push_back(
            probe_node("c", "subflow", {{"calls", "pkg:" + payload.manifest.name + "/" + subflow.id}}));
        probe.nodes.push_back(probe_node("k", "sink", {{"sink", "hub"}}));
        probe.edges.push_back(pipeline::model::make_flow_edge("s", "c"));
        probe.edges.push_back(pipeline::model::make_flow_edge("c", "k"));
        const auto check =
            pipeline::control::check_subflows(packages::expand_package_subflows(probe, map), &installed);
        // The prefix names the sub-flow the probe called, so a fault inside a nested sub-flow can
        // appear under its callers as well as under its own id.
        for (const auto& issue : check.issues) problems.insert(fmt::format("subflow '{}': {}", subflow.id, issue.message));
    }
    return {problems.begin(), problems.end()};
}

}  // namespace

FlowNode probe_node(std::string_view id, std::string_view type, nlohmann::json fields) {
    FlowNode node;
    node.id = std::string(id);
    node.type = std::string(type);
    // `fields` is taken by value so its values can be moved out. An `id` or `type` key in it would
    // land in `extra` and not replace the node's own.
    for (auto& [key, value] : fields.items()) node.extra[key] = std::move(value);
    // Set after the loop, so it wins over a `flow` key in `fields`.
    node.extra["flow"] = "main";
    return node;
}

// The order of the steps is the order of the problems in the error, so moving a step changes what
// callers and tests see.
std::optional<packages::PackageError> validate_package(const Payload& payload, const packages::Semver& running) {
    using packages::PackageError;
    const auto& manifest = payload.manifest;
    Problems problems;
    if (!packages::is_valid_package_name(manifest.name)) {
        problems.push_back(fmt::format(
            "name '{}' must be reverse-DNS like com.example.pack (lower-case a-z, 0-9, '-', dots)", manifest.name));
    }
    if (auto version = packages::parse_semver(manifest.version); !version)
        problems.push_back("version: " + version.error().message);
    check_text_field(problems, "title", manifest.title, 120);
    check_text_field(problems, "description", manifest.description, 1000);
    check_text_field(problems, "author", manifest.author, 120);
    check_text_field(problems, "license", manifest.license, 60);
    if (manifest.homepage && !manifest.homepage->starts_with("https://") && !manifest.homepage->starts_with("http://"))
        problems.emplace_back("homepage must be an http(s) URL");
    // Three outcomes: an unreadable requirement is an ordinary problem and the checks go on, an
    // unmet one returns here, and a met one continues. Returning here means contents made for a
    // newer program are not judged by the rules of this one.
    if (auto met = packages::requires_satisfied(manifest.requires_version, running); !met) {
        problems.push_back(met.error().message);
    } else if (!*met) {
        // Manifest problems found so far take precedence. With a bad name and a requirement of
        // 3.0.0 on 2.2.0, the caller gets `invalid` with the name problem and no word about the
        // requirement.
        if (!problems.empty()) return PackageError::invalid(std::move(problems));
        return PackageError::requires_newer(std::string(packages::required_version_text(manifest.requires_version)),
                                            packages::format_version(running));
    }

    const auto& contents = payload.contents;
    // The limit applies to the sum over the five kinds, not to each kind; exactly kMaxPackageItems
    // is accepted. Going over it is reported like other problems and does not stop the checks
    // below.
    const std::size_t items = contents.subflows.size() + contents.examples.size() + contents.apps.size() +
                              contents.openapi.size() + contents.events.size();
    if (items == 0) {
        problems.emplace_back("the package has no contents");
    } else if (items > kMaxPackageItems) {
        problems.push_back(fmt::format("the package has {} items; at most {}", items, kMaxPackageItems));
    }
    std::vector<std::string> ids;
    for (const auto& subflow : contents.subflows) ids.push_back(subflow.id);
    check_content_ids(problems, "subflow", ids);
    ids.clear();
    for (const auto& entry : contents.openapi) ids.push_back(entry.id);
    check_content_ids(problems, "openapi", ids);
    for (const auto& subflow : contents.subflows) {
        for (auto& problem : check_subflow(subflow))
            problems.push_back(fmt::format("subflow '{}': {}", subflow.id, problem));
    }
    check_openapi(problems, payload);
    check_examples(problems, payload);
    check_apps(problems, payload);
    check_events(problems, payload);
    // call_test must wait until the list is empty, because it builds references from the package
    // name and the sub-flow ids and relies on both being well formed. Its problems are therefore
    // never mixed with those of the first stage.
    if (!problems.empty()) return PackageError::invalid(std::move(problems));
    if (!contents.subflows.empty()) {
        if (auto found = call_test(payload); !found.empty()) return PackageError::invalid(std::move(found));
    }
    return std::nullopt;
}

}  // namespace kelm::package_tools
