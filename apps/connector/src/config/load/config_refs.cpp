#include "config/load/config_refs.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/text.hpp"

namespace kelm::config {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_env_name(std::string_view name) {
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
    for (char c : name) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
    }
    return true;
}

bool is_secret_body(std::string_view body) {
    const std::string_view trimmed = core::trim_unicode(body);
    return trimmed.size() >= 7 && trimmed.starts_with("secret:");
}

Result<std::string> env_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !core::is_valid_utf8(value)) {
        return fail(fmt::format("Environment variable {} required but not set", name));
    }
    return std::string(value);
}

// The text of a mapping key, through tags; "?" when the key is no text.
std::string key_text(const YAML::Node& key) {
    if (key.IsScalar()) return key.Scalar();
    return "?";
}

std::string child_path(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

}  // namespace

namespace {

// The next "$$" or reference of a text at or after `from`; a "$" that starts
// neither stays as written and is passed over.
struct RefMark {
    enum class Kind { escape, secret, env } kind;
    std::size_t at;
    std::size_t end;
    std::string_view body;
};

std::optional<RefMark> next_ref_mark(std::string_view text, std::size_t from) {
    for (std::size_t i = text.find('$', from); i != std::string_view::npos && i + 1 < text.size();
         i = text.find('$', i + 1)) {
        if (text[i + 1] == '$') return RefMark{RefMark::Kind::escape, i, i + 2, {}};
        if (text[i + 1] != '{') continue;
        const std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) continue;
        const std::string_view body = text.substr(i + 2, close - (i + 2));
        if (is_secret_body(body)) return RefMark{RefMark::Kind::secret, i, close + 1, body};
        if (is_env_name(body)) return RefMark{RefMark::Kind::env, i, close + 1, body};
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> substitute_refs_in_text(std::string_view text, const SecretResolver& resolve) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (auto mark = next_ref_mark(text, 0); mark; mark = next_ref_mark(text, done)) {
        out.append(text.substr(done, mark->at - done));
        done = mark->end;
        if (mark->kind == RefMark::Kind::escape) {
            out += '$';
            continue;
        }
        auto value = mark->kind == RefMark::Kind::secret ? resolve(mark->body) : env_value(std::string(mark->body));
        if (!value) return fail(std::move(value.error()));
        out += *value;
    }
    out.append(text.substr(done));
    return out;
}

bool holds_config_reference(std::string_view text) {
    auto mark = next_ref_mark(text, 0);
    while (mark && mark->kind == RefMark::Kind::escape) mark = next_ref_mark(text, mark->end);
    return mark.has_value();
}

namespace {

// A scalar's new text, written once the whole tree has been read.
struct Rewrite {
    YAML::Node node;
    std::string text;
};

bool is_script_key(std::string_view key) {
    return key == "script" || key == "script_inline" || key == "pipeline_inline";
}

// The texts of the scalars at and below script entries. An alias is its
// anchor's very node, so a text written once may sit under a script entry
// and under another key at the same time.
void collect_script_texts(YAML::Node node, bool in_script, std::unordered_set<const std::string*>& texts) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            for (auto it = node.begin(); it != node.end(); ++it)
                collect_script_texts(it->second, in_script || is_script_key(key_text(it->first)), texts);
            return;
        case YAML::NodeType::Sequence:
            for (auto it = node.begin(); it != node.end(); ++it) collect_script_texts(*it, in_script, texts);
            return;
        case YAML::NodeType::Scalar:
            if (in_script) texts.insert(&node.Scalar());
            return;
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: return;
    }
}

// An alias is the very node of its anchor, so a walk meets it again: every
// rewrite is made from the text as written, and all are written at the end,
// so that no replacement is ever scanned a second time.
// `seen`: the scalars already collected, by the address of their text, which
// an alias shares with its anchor (asking each earlier rewrite instead made
// a document of many references cost their square). `scripts`: the texts of
// script entries, which are never substituted.
Result<void> collect_rewrites(YAML::Node node, const SecretResolver& resolve, const std::string& path,
                              std::vector<Rewrite>& rewrites, std::unordered_set<const std::string*>& seen,
                              const std::unordered_set<const std::string*>& scripts) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            for (auto it = node.begin(); it != node.end(); ++it) {
                const std::string key = key_text(it->first);
                if (is_script_key(key)) continue;
                auto walked = collect_rewrites(it->second, resolve, child_path(path, key), rewrites, seen, scripts);
                if (!walked) return walked;
            }
            return {};
        case YAML::NodeType::Sequence: {
            std::size_t index = 0;
            for (auto it = node.begin(); it != node.end(); ++it, ++index) {
                auto walked =
                    collect_rewrites(*it, resolve, fmt::format("{}[{}]", path, index), rewrites, seen, scripts);
                if (!walked) return walked;
            }
        }
            return {};
        case YAML::NodeType::Scalar: {
            const std::string& text = node.Scalar();
            if (text.find('$') == std::string::npos) return {};
            if (!seen.insert(&text).second) return {};
            auto substituted = substitute_refs_in_text(text, resolve);
            if (!substituted) {
                Error error(fmt::format("config key `{}`", path));
                error.caused_by(substituted.error().chain());
                return fail(std::move(error));
            }
            // Rewriting it would rewrite the script that shares it.
            if (*substituted != text && scripts.contains(&text))
                return fail(
                    fmt::format("config key `{}`: its text is also a script's, through an alias, and a script "
                                "is never substituted; write the text out instead of the alias",
                                path));
            rewrites.push_back({node, std::move(*substituted)});
            return {};
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: return {};
    }
    return {};
}

}  // namespace

Result<void> substitute_config_refs(YAML::Node node, const SecretResolver& resolve, const std::string& path) {
    std::vector<Rewrite> rewrites;
    std::unordered_set<const std::string*> seen;
    std::unordered_set<const std::string*> scripts;
    collect_script_texts(node, false, scripts);
    // The texts before a failure are written all the same.
    auto walked = collect_rewrites(node, resolve, path, rewrites, seen, scripts);
    for (Rewrite& rewrite : rewrites) {
        // An untagged scalar would be typed again from its new content; a
        // substituted value is text whatever it spells.
        const bool plain = rewrite.node.Tag() == "?";
        // Assigning a text (not a node) rewrites the scalar in place.
        rewrite.node = rewrite.text;
        if (plain) rewrite.node.SetTag("!");
    }
    return walked;
}

}  // namespace kelm::config
