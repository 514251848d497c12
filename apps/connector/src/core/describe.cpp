#include "core/json_writer.hpp"
#include "core/value_source.hpp"

namespace kelm::core {

namespace {
thread_local int redaction_depth = 0;
}  // namespace

RedactFoundValues::RedactFoundValues(bool active) : active_(active) {
    if (active_) ++redaction_depth;
}
RedactFoundValues::~RedactFoundValues() {
    if (active_) --redaction_depth;
}
bool found_values_redacted() {
    return redaction_depth > 0;
}

std::string describe_number(const Number& n) {
    if (found_values_redacted()) return n.kind == Number::Kind::f64 ? "floating point" : "integer";
    switch (n.kind) {
        case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::f64: return "floating point `" + format_f64(n.f) + "`";
    }
    return "number";
}

std::string describe_string(std::string_view s) {
    if (found_values_redacted()) return "string";
    std::string out = "string \"";
    out += s;
    out += '"';
    return out;
}

}  // namespace kelm::core
