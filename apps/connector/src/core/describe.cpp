/*
 * Words found numbers and strings for messages, such as a kind followed by the value. Two counters
 * per thread, raised and lowered by scope objects, change the wording: redaction leaves the kind
 * alone and is tested before escaping, which affects strings only.
 */
#include "core/json_writer.hpp"
#include "core/value_source.hpp"

namespace kelm::core {

namespace {
// Counters rather than flags, so that the end of an inner scope does not switch off an outer one.
thread_local int redaction_depth = 0;
thread_local int escape_depth = 0;

// Quotes and backslashes get a backslash; tab, line feed, carriage return
// and NUL their short forms; other control characters `\u{hex}`.
void append_found_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20;
        // as unsigned they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xf];
            out += '}';
            continue;
        }
        out += ch;
    }
}
}  // namespace

EscapeFoundStrings::EscapeFoundStrings() {
    ++escape_depth;
}
EscapeFoundStrings::~EscapeFoundStrings() {
    --escape_depth;
}
bool found_strings_escaped() {
    return escape_depth > 0;
}

RedactFoundValues::RedactFoundValues(bool active) : active_(active) {
    if (active_) ++redaction_depth;
}
RedactFoundValues::~RedactFoundValues() {
    // Lowers the counter only if this object raised it, which keeps it balanced for inactive
    // scopes.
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
    if (found_strings_escaped())
        append_found_escaped(out, s);
    else
        out += s;
    out += '"';
    return out;
}

}  // namespace kelm::core
