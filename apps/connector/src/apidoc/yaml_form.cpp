#include "apidoc/yaml_form.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::apidoc {

namespace {

// Characters the writer leaves as they are but YAML's printable set lacks
// (DEL) or reads as line breaks (U+2028, U+2029): a reader refuses the
// whole document, or splits a key. A text holding one is written with every
// character beyond ASCII escaped.
bool needs_escapes(std::string_view text) {
    return text.find('\x7F') != std::string_view::npos || text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

void quoted(YAML::Emitter& out, const std::string& text) {
    if (needs_escapes(text)) out << YAML::EscapeNonAscii;
    out << YAML::DoubleQuoted << text;
}

void emit(YAML::Emitter& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            if (value.empty()) {
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                return;
            }
            out << YAML::BeginMap;
            for (const auto& [key, member] : value.items()) {
                // YAML holds a plain key to 1,024 characters, its quotes
                // counted, and the writer goes explicit ("? ") only past
                // 1,024 bytes: a shorter key that escaping lengthens past the
                // limit would make readers refuse the whole document.
                if (key.size() * (needs_escapes(key) ? 6 : 4) + 2 > 1024) out << YAML::LongKey;
                out << YAML::Key;
                quoted(out, key);
                out << YAML::Value;
                emit(out, member);
            }
            out << YAML::EndMap;
            return;
        case nlohmann::json::value_t::array:
            if (value.empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                return;
            }
            out << YAML::BeginSeq;
            for (const auto& item : value) emit(out, item);
            out << YAML::EndSeq;
            return;
        case nlohmann::json::value_t::string: quoted(out, value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean:
            out << (value.get<bool>() ? "true" : "false");
            return;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out << YAML::Null;
            return;
        default: {
            // JSON's own number text reads back as the same number in YAML
            // 1.2; a YAML 1.1 reader takes an exponent without a point (1e-7)
            // for a text, so a point goes in before it (1.0e-7), which both read.
            std::string text = core::to_json_text(value);
            const auto exponent = text.find_first_of("eE");
            if (exponent != std::string::npos && text.find('.') == std::string::npos) text.insert(exponent, ".0");
            out << text;
            return;
        }
    }
}

}  // namespace

Result<std::string> to_yaml_text(const nlohmann::json& value) {
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EmitNonAscii);
    emit(out, value);
    if (!out.good()) return fail("the document could not be written as YAML: " + out.GetLastError());
    std::string text = out.c_str();
    if (!core::is_valid_utf8(text)) return fail("the document's YAML form is not valid UTF-8");
    text.push_back('\n');
    return text;
}

}  // namespace kelm::apidoc
