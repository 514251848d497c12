// Build-time generator of the dashboard's node kind table: writes the kinds
// of the palette (every kind of nodes/node_kinds.hpp that a flow document may
// hold) with their settings forms as a TypeScript module, so the dashboard
// offers exactly the kinds the service accepts.
//
//   kelm_node_kinds_ts <output .ts>
//   kelm_node_kinds_ts --check <.ts>   exits 1 when the file is not what it would write
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/node_kinds.hpp"

namespace {

struct Kind {
    std::string_view word;
    std::string_view label;
    std::string_view group;
    std::string_view hint;
    int inputs;
    std::string_view outputs;   // comma-separated
    std::string_view defaults;  // JSON
    std::string_view fields;    // JSON
};

#define KELM_RUN_KIND(word, spec, label, group, hint, inputs, outputs, defaults, fields) \
    Kind{#word, label, group, hint, inputs, outputs, defaults, fields},
#define KELM_DOC_KIND(word, label, group, hint, inputs, outputs, defaults, fields) \
    Kind{#word, label, group, hint, inputs, outputs, defaults, fields},
const Kind kKinds[] = {KELM_NODE_KINDS(KELM_RUN_KIND, KELM_DOC_KIND)};
#undef KELM_RUN_KIND
#undef KELM_DOC_KIND

// A TypeScript string literal; the texts are UTF-8 and pass through.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string ports(std::string_view list) {
    std::string out = "[";
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (out.size() > 1) out += ", ";
        out += quoted(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out + "]";
}

std::string generated() {
    std::string text =
        "// Generated at build time from apps/connector/src/nodes/node_kinds.hpp by\n"
        "// kelm_node_kinds_ts: change the C++ list, not this file.\n"
        "export const GENERATED_NODE_KINDS = [\n";
    for (const Kind& kind : kKinds) {
        if (kind.group.empty()) continue;
        text += "  { type: " + quoted(kind.word) + ", label: " + quoted(kind.label) + ", group: " + quoted(kind.group) +
                ", hint: " + quoted(kind.hint) + ", inputs: " + std::to_string(kind.inputs) +
                ", outputs: " + ports(kind.outputs) + ", defaults: " + std::string(kind.defaults) +
                ", fields: " + std::string(kind.fields) + " },\n";
    }
    return text + "];\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--check") {
        std::ifstream in(args[1], std::ios::binary);
        std::ostringstream held;
        held << in.rdbuf();
        if (in && held.str() == generated()) return 0;
        std::cerr << args[1] << " is not the service's kind list: build the target kelm_web_node_kinds\n";
        return 1;
    }
    if (args.size() != 1) {
        std::cerr << "usage: kelm_node_kinds_ts [--check] <.ts file>\n";
        return 2;
    }
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    out << generated();
    out.close();
    if (!out) {
        std::cerr << "kelm_node_kinds_ts: cannot write " << args[0] << "\n";
        return 1;
    }
    return 0;
}
