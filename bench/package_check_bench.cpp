// Cost of the package content checks: a package of 200 sub-flows in chains
// that nest eight deep, checked whole, beside checking the same sub-flows
// already inlined as one flow document. The ratio is what the call test's
// one probe flow per sub-flow costs over one check of everything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/check/flow_check.hpp"
#include "flow/model/flow_helpers.hpp"
#include "package_tools/package_checks.hpp"
#include "packages/subflow_refs.hpp"

namespace {

using nlohmann::json;
namespace packages = kelm::packages;

// The printed label states 200 sub-flows and eight levels as fixed text, so it has to be edited
// together with this value.
constexpr int kDepth = 8;
// Integer division: 200 / 8 gives 25 chains, and 25 times 8 makes 200 again. A depth that does not
// divide 200 gives fewer sub-flows, for example 7 gives 28 chains and 196 sub-flows.
constexpr int kChains = 200 / kDepth;

// Chain 3 at level 2 gives "c3-2". Level 0 is the head of a chain, the one that inlined() calls.
std::string id_of(int chain, int level) {
    return "c" + std::to_string(chain) + "-" + std::to_string(level);
}

packages::Payload package() {
    packages::Payload p;
    // Filled by position, so the values must keep the order in which the manifest declares its
    // fields.
    p.manifest = {"com.example.bench", "1.0.0", "Bench", "Nested sub-flows.", "Bench", "MIT", "2.0.0", std::nullopt};
    for (int chain = 0; chain < kChains; ++chain) {
        for (int level = 0; level < kDepth; ++level) {
            packages::Subflow s;
            s.id = id_of(chain, level);
            s.title = s.id;
            s.nodes = {json{{"id", "in"}, {"type", "subflow_in"}}, json{{"id", "f"}, {"type", "filter"}, {"when", "x > 1"}}};
            // Tracks the node that the closing edge to "out" must leave from: "f" at the deepest
            // level, "next" wherever a call is inserted.
            std::string last = "f";
            s.edges = {json{{"from", "in"}, {"to", "f"}}};
            // Levels 0 to 6 each call the level below within their own chain, so c3-2 runs in, f,
            // next, out, with next calling c3-3. Level 7 calls nothing, which ends the nesting.
            if (level + 1 < kDepth) {
                s.nodes.push_back(json{{"id", "next"}, {"type", "subflow"}, {"calls", id_of(chain, level + 1)}});
                s.edges.push_back(json{{"from", "f"}, {"to", "next"}});
                last = "next";
            }
            s.nodes.push_back(json{{"id", "out"}, {"type", "subflow_out"}});
            s.edges.push_back(json{{"from", last}, {"to", "out"}});
            p.contents.subflows.push_back(std::move(s));
        }
    }
    return p;
}

// One caller per chain, expanded with the package as the only installed one.
kelm::pipeline::model::FlowDoc inlined(const packages::Payload& payload) {
    kelm::pipeline::model::FlowDoc doc;
    kelm::pipeline::model::FlowMeta main;
    main.id = "main";
    main.name = "Main";
    doc.flows.push_back(main);
    for (int chain = 0; chain < kChains; ++chain) {
        const std::string n = std::to_string(chain);
        doc.nodes.push_back(kelm::package_tools::probe_node("s", "source", {{"match", "plc:m" + n}}));
        // Edges name nodes by id, so each chain needs ids of its own: chain 3 becomes s3, c3, k3.
        doc.nodes.back().id = "s" + n;
        // A call from outside the package carries the package name, as in
        // "pkg:com.example.bench/c3-0", while calls between its sub-flows use the bare id. The
        // name must equal the manifest name that keys the map below.
        doc.nodes.push_back(kelm::package_tools::probe_node(
            "c", "subflow", {{"calls", "pkg:com.example.bench/" + id_of(chain, 0)}}));
        doc.nodes.back().id = "c" + n;
        doc.nodes.push_back(kelm::package_tools::probe_node("k", "sink", {{"sink", "hub"}}));
        doc.nodes.back().id = "k" + n;
        doc.edges.push_back(kelm::pipeline::model::make_flow_edge("s" + n, "c" + n));
        doc.edges.push_back(kelm::pipeline::model::make_flow_edge("c" + n, "k" + n));
    }
    auto self = std::make_shared<packages::InstalledPackage>();
    self->payload = std::make_shared<const packages::Payload>(payload);
    return packages::expand_package_subflows(doc, packages::PackageMap{{payload.manifest.name, self}});
}

template <class Run>
double best_ms(Run run) {
    // Starts above any real duration, so the first run replaces it. Taking the least of five runs
    // leaves out those slowed by other work on the machine.
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const auto payload = package();
    const auto running = packages::parse_semver("2.2.0").value();
    const double validate = best_ms([&] {
        // A returned error means refusal. Leaving with status 1 keeps the time of a refused
        // package out of the table.
        if (auto error = kelm::package_tools::validate_package(payload, running)) {
            std::fprintf(stderr, "the generated package is refused: %s\n", error->text().c_str());
            std::exit(1);
        }
    });
    // Expansion happens before the clock starts, so the second figure holds check_flow alone.
    const auto doc = inlined(payload);
    const double check = best_ms([&] {
        const auto result = kelm::pipeline::check::check_flow(doc);
        if (!result.issues.empty()) {
            std::fprintf(stderr, "the inlined flow has issues: %s\n", result.issues.front().message.c_str());
            std::exit(1);
        }
    });
    std::printf("%-34s %10s\n", "200 sub-flows nesting 8 deep", "ms");
    std::printf("%-34s %10.2f\n", "validate_package", validate);
    std::printf("%-34s %10.2f\n", "check_flow of the inlined document", check);
    // 50 ms against 5 ms prints 10.00.
    std::printf("%-34s %10.2f\n", "ratio", validate / check);
    return 0;
}
