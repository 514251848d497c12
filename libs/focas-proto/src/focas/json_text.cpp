#include "focas/json_text.hpp"

#include <charconv>
#include <cmath>

namespace kelm::focas {
namespace {

void write_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".eEn") == std::string_view::npos) {
        out += ".0";
    }
}

void write(std::string& out, const OrderedJson& v, int level) {
    const std::string pad(static_cast<std::size_t>(level + 1) * 2, ' ');
    const std::string close(static_cast<std::size_t>(level) * 2, ' ');
    switch (v.type()) {
        case OrderedJson::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, member] : v.items()) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                out += json_string(key);
                out += ": ";
                write(out, member, level + 1);
            }
            out += "\n" + close + "}";
            return;
        }
        case OrderedJson::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                write(out, element, level + 1);
            }
            out += "\n" + close + "]";
            return;
        }
        case OrderedJson::value_t::string: out += json_string(v.get_ref<const std::string&>()); return;
        case OrderedJson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case OrderedJson::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case OrderedJson::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case OrderedJson::value_t::number_float: write_double(out, v.get<double>()); return;
        default: out += "null"; return;
    }
}

}  // namespace

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string write_json_pretty(const OrderedJson& value) {
    std::string out;
    write(out, value, 0);
    return out;
}

}  // namespace kelm::focas
