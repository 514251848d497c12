#include "core/json_writer.hpp"
#include "core/value_source.hpp"

namespace kelm::core {

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::f64: return "floating point `" + format_f64(n.f) + "`";
    }
    return "number";
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    out += s;
    out += '"';
    return out;
}

}  // namespace kelm::core
