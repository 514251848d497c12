// Fuzz target for the DSL compiler: any text either compiles into a program
// whose targets all lie under a writable root, or fails with a message that names its
// line (or the size limit); the same text as one expression either parses
// or fails with a message; and messages of valid UTF-8 input stay UTF-8.
// A program that compiles is also run over a small record: it keeps or drops
// the record or fails with a message, and never writes an empty machine id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine_record.hpp"
#include "core/text.hpp"
#include "dsl/dsl_parser.hpp"
#include "dsl/dsl_program.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "dsl_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool names_a_line(std::string_view message) {
    if (!message.starts_with("line ")) return false;
    std::size_t i = 5;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
    return i > 5 && message.substr(i).starts_with(": ") && message.size() > i + 2;
}

// What every compiled `set` line holds: a field under one of the three
// roots a program may write.
bool settable(const std::vector<std::string>& target) {
    return target.size() >= 2 && (target[0] == "status" || target[0] == "machine" || target[0] == "metadata");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool utf8 = kelm::core::is_valid_utf8(text);

    auto program = kelm::dsl::dsl_compile(text);
    if (program) {
        for (const auto& set : program->assignments) {
            if (!settable(set.target)) fault("unsettable target compiled", text);
        }
        static const kelm::core::CanonicalMachineData record = [] {
            kelm::core::CanonicalMachineData r;
            r.source = "fuzz";
            r.machine.id = "m1";
            r.axes.push_back({"X", 1.5, "mm"});
            r.spindle = kelm::core::TelemetrySpindle{std::nullopt, 100};
            return r;
        }();
        auto run = program->run(record);
        if (!run && run.error().message.empty()) fault("empty run message", text);
        if (run && *run && (*run)->machine.id.empty()) fault("run wrote an empty machine id", text);
    } else {
        const std::string& m = program.error().message;
        if (!names_a_line(m) && !m.starts_with("program is ")) fault("compile message names no line", m);
        if (utf8 && !kelm::core::is_valid_utf8(m)) fault("compile message is not UTF-8", m);
    }

    auto expr = kelm::dsl::dsl_parse_expr(text);
    if (!expr) {
        const std::string& m = expr.error().message;
        if (m.empty()) fault("empty parse message", text);
        if (utf8 && !kelm::core::is_valid_utf8(m)) fault("parse message is not UTF-8", m);
    }
    return 0;
}
