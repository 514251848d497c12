// Cost of checking a flow document as it grows: generated shapes at 1,000
// and 10,000 nodes. The check walks every node and wire a fixed number of
// times, so ten times the nodes should cost about ten times as much; the
// ratio printed beside the two times shows it (near 10: linear; near 100: a
// walk that is quadratic in the flow's size).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/check/flow_check.hpp"

namespace {

using kelm::pipeline::model::FlowDoc;
using kelm::pipeline::model::FlowEdge;
using kelm::pipeline::model::FlowNode;

struct Builder {
    FlowDoc doc;

    std::string node(std::string id, std::string type,
                     std::initializer_list<std::pair<const char*, nlohmann::json>> settings = {}) {
        FlowNode n;
        n.id = id;
        n.type = std::move(type);
        for (const auto& [k, v] : settings) n.extra[k] = v;
        doc.nodes.push_back(std::move(n));
        return id;
    }
    std::string filter(std::string id) { return node(std::move(id), "filter", {{"when", "temp > 20"}}); }
    void wire(const std::string& from, const std::string& to) {
        FlowEdge e;
        e.id = "e" + std::to_string(doc.edges.size());
        e.from = from;
        e.to = to;
        doc.edges.push_back(std::move(e));
    }
};

// source, then filters one after another, then a sink.
FlowDoc chain(int nodes) {
    Builder b;
    auto last = b.node("src", "source", {{"match", "*"}});
    for (int i = 1; i < nodes - 1; ++i) {
        auto next = b.filter("f" + std::to_string(i));
        b.wire(last, next);
        last = next;
    }
    b.wire(last, b.node("out", "sink", {{"sink", "push"}}));
    return b.doc;
}

// source, then blocks of a port wired to two filters that a join gathers.
FlowDoc fan_out_with_joins(int nodes) {
    Builder b;
    auto last = b.node("src", "source", {{"match", "*"}});
    for (int i = 0; (i + 1) * 4 < nodes; ++i) {
        auto n = std::to_string(i);
        auto head = b.filter("h" + n);
        auto left = b.filter("l" + n);
        auto right = b.filter("r" + n);
        auto join = b.node("j" + n, "join", {{"timeout_ms", 500}});
        b.wire(last, head);
        b.wire(head, left);
        b.wire(head, right);
        b.wire(left, join);
        b.wire(right, join);
        last = join;
    }
    b.wire(last, b.node("out", "sink", {{"sink", "push"}}));
    return b.doc;
}

// One source per machine, each with its own filter, filter and sink.
FlowDoc many_sources(int nodes) {
    Builder b;
    for (int i = 0; i * 4 < nodes; ++i) {
        auto n = std::to_string(i);
        auto src = b.node("s" + n, "source", {{"match", "plc:m" + n}});
        auto a = b.filter("a" + n);
        auto c = b.filter("c" + n);
        auto k = b.node("k" + n, "sink", {{"sink", "mqtt"}});
        b.wire(src, a);
        b.wire(a, c);
        b.wire(c, k);
    }
    return b.doc;
}

// Fastest of a few runs, in milliseconds.
double check_ms(const FlowDoc& doc) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto result = kelm::pipeline::check::check_flow(doc);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!result.issues.empty()) {
            std::fprintf(stderr, "generated flow has issues: %s\n", result.issues.front().message.c_str());
            std::exit(1);
        }
        best = std::min(best, ms);
    }
    return best;
}

}  // namespace

int main() {
    const std::pair<const char*, std::function<FlowDoc(int)>> shapes[] = {
        {"chain", chain}, {"fan-out with joins", fan_out_with_joins}, {"many sources", many_sources}};
    std::printf("%-20s %12s %12s %14s\n", "shape", "1k nodes ms", "10k nodes ms", "ratio 10k/1k");
    for (const auto& [name, make] : shapes) {
        const double small = check_ms(make(1000));
        const double large = check_ms(make(10000));
        std::printf("%-20s %12.2f %12.2f %14.2f\n", name, small, large, large / small);
    }
    return 0;
}
