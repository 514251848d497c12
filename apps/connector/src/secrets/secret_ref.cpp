/*
 * Reads secret references: the parser turns one reference text into provider, name and key, and
 * the other functions print it, test for it or search a larger text for it. Parsing trims outer
 * white space, takes off the scheme and a provider word, then splits the rest at the first "#".
 * The placeholder check passes the inside of "${...}" to that parser, while the search returns raw
 * texts that may still fail to parse.
 */
#include "secrets/secret_ref.hpp"

#include "core/text.hpp"

namespace kelm::secrets {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

}  // namespace

Error secret_error(int kind, std::string message) {
    Error e(std::move(message));
    e.status = kind;
    return e;
}

std::string_view provider_word(SecretProviderKind kind) {
    return kind == SecretProviderKind::local ? "local" : "vault";
}

bool is_valid_secret_ref_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '/') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::optional<SecretRef> SecretRef::parse(std::string_view text) {
    text = core::trim_unicode(text);
    constexpr std::string_view kPrefix = "secret:";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    SecretRef ref;
    // The colon is part of the match, so "secret:local" names a secret called "local" and leaves
    // the provider unset.
    if (text.starts_with("local:")) {
        ref.provider = SecretProviderKind::local;
        text.remove_prefix(6);
    } else if (text.starts_with("vault:")) {
        ref.provider = SecretProviderKind::vault;
        text.remove_prefix(6);
    }
    const auto hash = text.find('#');
    const std::string_view name = text.substr(0, hash);
    if (!is_valid_secret_ref_name(name)) return std::nullopt;
    ref.name = std::string(name);
    if (hash != std::string_view::npos) {
        const std::string_view key = text.substr(hash + 1);
        if (key.empty()) return std::nullopt;
        // Looser than the name rule: a key may hold "..", start with "/" and have any length, but
        // a second "#" fails here.
        for (char c : key)
            if (!is_name_char(c)) return std::nullopt;
        // Only a spelled-out local provider refuses a key; "secret:app#token" passes with the
        // provider unset.
        if (ref.provider == SecretProviderKind::local) return std::nullopt;
        ref.key = std::string(key);
    }
    return ref;
}

std::string SecretRef::display() const {
    std::string out = "secret '";
    if (provider) {
        out += provider_word(*provider);
        out += ':';
    }
    out += cache_key();
    out += '\'';
    return out;
}

std::string SecretRef::cache_key() const {
    return key ? name + "#" + *key : name;
}

bool is_secret_placeholder(std::string_view text) {
    text = core::trim_unicode(text);
    if (text.size() < 3 || !text.starts_with("${") || !text.ends_with("}")) return false;
    return SecretRef::parse(text.substr(2, text.size() - 3)).has_value();
}

std::vector<std::string> secret_refs_in(std::string_view text) {
    // The pattern \$\{(secret:[^}]*)\} by hand: the group runs from
    // "secret:" to the first "}", line breaks included.
    std::vector<std::string> out;
    constexpr std::string_view kOpen = "${secret:";
    std::size_t pos = 0;
    while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
        const std::size_t start = pos + 2;
        const std::size_t close = text.find('}', start);
        // No later opening could find a "}" either, so the scan ends.
        if (close == std::string_view::npos) break;
        out.emplace_back(text.substr(start, close - start));
        pos = close + 1;
    }
    return out;
}

}  // namespace kelm::secrets
