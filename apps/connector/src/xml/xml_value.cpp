#include "xml/xml_value.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "xml/xml_wellformed.hpp"

namespace kelm::xml {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

Result<void> invalid(std::string_view reason) {
    return fail(fmt::format("invalid XML: {}", reason));
}

std::string_view prefix_of(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
}

// The character references of markup text (not inside CDATA, comments or
// processing instructions, where "&#0;" is plain text): the parser turns
// &#0; into an end of string that silently cuts the text, and a surrogate or
// a number past U+10FFFF into bytes that are not UTF-8.
Result<void> check_character_references(std::string_view text) {
    constexpr std::pair<std::string_view, std::string_view> kLiteral[] = {
        {"<![CDATA[", "]]>"}, {"<!--", "-->"}, {"<?", "?>"}};
    for (std::size_t i = text.find_first_of("<&"); i != std::string_view::npos; i = text.find_first_of("<&", i)) {
        if (text[i] == '<') {
            std::size_t skip = 1;
            for (const auto& [open, close] : kLiteral) {
                if (!text.substr(i).starts_with(open)) continue;
                const auto end = text.find(close, i + open.size());
                skip = end == std::string_view::npos ? text.size() - i : end + close.size() - i;
                break;
            }
            i += skip;
            continue;
        }
        if (!text.substr(i).starts_with("&#")) {
            ++i;
            continue;
        }
        const bool hex = i + 2 < text.size() && text[i + 2] == 'x';
        std::size_t at = i + (hex ? 3 : 2);
        std::uint64_t code = 0;
        bool big = false;
        for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at) {
            const char c = text[at];
            if (!hex && !std::isdigit(static_cast<unsigned char>(c))) break;
            const unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0')
                                                                              : unsigned(std::tolower(c) - 'a' + 10);
            code = code * (hex ? 16 : 10) + digit;
            if (code > 0x10FFFF) big = true;
            if (big) code = 0x110000;
        }
        // A reference the parser does not take (no digits, no ';') is its to refuse.
        if (at > i + (hex ? 3 : 2) && at < text.size() && text[at] == ';' &&
            (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF))
            return invalid(fmt::format("character reference {} is not an XML character", text.substr(i, at + 1 - i)));
        i = at;
    }
    return {};
}

bool is_declaration(std::string_view attr_name) {
    return attr_name == "xmlns" || attr_name.starts_with("xmlns:");
}

// The namespace declarations in scope while a tree is walked down: entering
// an element adds its own, leaving it drops them. A lookup either way costs
// a logarithm of the declarations in scope, never every attribute of every
// ancestor, which for a root with many declarations over many prefixed
// children is their product.
class NamespaceScope {
public:
    // The scope at `element`, its own declarations included.
    static NamespaceScope at(pugi::xml_node element) {
        std::vector<pugi::xml_node> chain;
        for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) chain.push_back(n);
        NamespaceScope scope;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) scope.enter(*it);
        return scope;
    }

    // `element` must be a child of the element entered last, if any.
    void enter(pugi::xml_node element) {
        const std::size_t start = bindings_.size();
        marks_.push_back(start);
        for (const auto& attr : element.attributes()) {
            const std::string_view name = attr.name();
            // "xmlns:" names no prefix, so it declares nothing.
            if (!is_declaration(name) || name == "xmlns:") continue;
            const std::string_view prefix = name == "xmlns" ? std::string_view{} : name.substr(6);
            auto& stack = by_prefix_[prefix];
            // A prefix declared twice on one element keeps its first value.
            if (!stack.empty() && stack.back() >= start) continue;
            const std::size_t index = bindings_.size();
            // The binding it shadows no longer answers for its namespace.
            if (!stack.empty()) by_uri_[bindings_[stack.back()].uri].erase(stack.back());
            stack.push_back(index);
            bindings_.push_back({prefix, attr.value(), start});
            by_uri_[bindings_.back().uri].insert(index);
        }
    }

    void leave() {
        const std::size_t start = marks_.back();
        marks_.pop_back();
        for (; bindings_.size() > start; bindings_.pop_back()) {
            const Binding& gone = bindings_.back();
            by_uri_[gone.uri].erase(bindings_.size() - 1);
            auto& stack = by_prefix_[gone.prefix];
            stack.pop_back();
            if (!stack.empty()) by_uri_[bindings_[stack.back()].uri].insert(stack.back());
        }
    }

    // The namespace a prefix ("" for the default) is bound to; an empty
    // default declaration undeclares it. `bound` tells an unknown prefix
    // from an empty default.
    std::optional<std::string> resolve(std::string_view prefix, bool& bound) const {
        bound = true;
        if (prefix == "xml") return std::string(kXmlNamespace);
        const auto found = by_prefix_.find(prefix);
        if (found == by_prefix_.end() || found->second.empty()) {
            bound = prefix.empty();
            return std::nullopt;
        }
        const std::string_view uri = bindings_[found->second.back()].uri;
        if (uri.empty()) return std::nullopt;
        return std::string(uri);
    }

    // The prefix of the first in-scope declaration of `uri`, nearest element
    // first and in attribute order within one, skipping prefixes redeclared
    // nearer; none when that declaration is the default namespace.
    std::optional<std::string> lookup_prefix(std::string_view uri) const {
        if (uri == kXmlNamespace) return std::string("xml");
        const auto found = by_uri_.find(uri);
        if (found == by_uri_.end() || found->second.empty()) return std::nullopt;
        // The nearest element that binds `uri`, then its first such binding.
        const std::set<std::size_t>& in_scope = found->second;
        const std::size_t element_start = bindings_[*in_scope.rbegin()].element_start;
        const Binding& binding = bindings_[*in_scope.lower_bound(element_start)];
        if (binding.prefix.empty()) return std::nullopt;
        return std::string(binding.prefix);
    }

private:
    struct Binding {
        std::string_view prefix;
        std::string_view uri;
        // Where the bindings of the element that declares this one begin.
        std::size_t element_start;
    };
    // Outermost element first, attribute order within one.
    std::vector<Binding> bindings_;
    // The size of bindings_ when each open element was entered.
    std::vector<std::size_t> marks_;
    // Per prefix, its bindings in scope, the nearest last.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_prefix_;
    // Per namespace, the bindings in scope that no nearer one of their
    // prefix shadows.
    std::unordered_map<std::string_view, std::set<std::size_t>> by_uri_;
};

// Attributes without a prefix are in no namespace, whatever the default.
std::optional<std::string> attribute_namespace(const NamespaceScope& scope, std::string_view name) {
    const auto prefix = prefix_of(name);
    if (prefix.empty()) return std::nullopt;
    bool bound = true;
    return scope.resolve(prefix, bound);
}

std::string qualified_key(const NamespaceScope& scope, std::string_view local, const std::optional<std::string>& ns,
                          bool strip_prefixes) {
    if (!ns || strip_prefixes) return std::string(local);
    const auto prefix = scope.lookup_prefix(*ns);
    if (!prefix) return std::string(local);
    return fmt::format("{}:{}", *prefix, local);
}

// `scope` is the one at `element`.
std::string element_key(pugi::xml_node element, const NamespaceScope& scope, bool strip_prefixes) {
    const std::string_view name = element.name();
    bool bound = true;
    return qualified_key(scope, xml_local_name(name), scope.resolve(prefix_of(name), bound), strip_prefixes);
}

// Every prefix of the element and its attributes must be declared.
Result<void> check_prefixes(pugi::xml_node element, const NamespaceScope& scope) {
    bool bound = true;
    const std::string_view name = element.name();
    if (const auto p = prefix_of(name); !p.empty()) {
        (void)scope.resolve(p, bound);
        if (!bound) return invalid(fmt::format("unknown namespace prefix '{}' on element '{}'", p, name));
    }
    for (const auto& attr : element.attributes()) {
        const std::string_view an = attr.name();
        if (is_declaration(an)) continue;
        if (const auto p = prefix_of(an); !p.empty()) {
            (void)scope.resolve(p, bound);
            if (!bound) return invalid(fmt::format("unknown namespace prefix '{}' on attribute '{}'", p, an));
        }
    }
    return {};
}

// One pass over the tree without recursion: counts nodes, bounds the depth
// and checks namespace prefixes.
Result<void> check_tree(const pugi::xml_document& doc, PrefixCheck prefixes) {
    std::size_t nodes = 0;
    std::size_t roots = 0;
    for (const auto& top : doc.children()) {
        if (top.type() == pugi::node_doctype) return invalid("XML with DTD detected");
        if (top.type() == pugi::node_element) ++roots;
    }
    if (roots > 1) return invalid("more than one root element");
    const bool check = prefixes == PrefixCheck::required;
    NamespaceScope scope;
    pugi::xml_node node = doc.first_child();
    std::size_t depth = 1;
    while (node) {
        if (++nodes > kMaxXmlNodes) return invalid("nodes limit reached");
        if (node.type() == pugi::node_element) {
            if (depth > kMaxXmlDepth) return invalid(fmt::format("elements nest deeper than {} levels", kMaxXmlDepth));
            if (check) {
                scope.enter(node);
                if (auto ok = check_prefixes(node, scope); !ok) return ok;
            }
            if (node.first_child()) {
                node = node.first_child();
                ++depth;
                continue;
            }
            if (check) scope.leave();
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node.type() == pugi::node_document) return {};
            // Below the document only elements have children; this one's are all visited.
            if (check) scope.leave();
        }
        if (node) node = node.next_sibling();
    }
    return {};
}

bool is_listed(const std::vector<std::string>& arrays, const std::string& key) {
    return std::find(arrays.begin(), arrays.end(), key) != arrays.end();
}

void add_child(nlohmann::json& map, std::string key, nlohmann::json value, const XmlToJsonOptions& options) {
    const auto it = map.find(key);
    if (it == map.end()) {
        if (is_listed(options.arrays, key)) {
            nlohmann::json one = nlohmann::json::array();
            one.push_back(std::move(value));
            map.emplace(std::move(key), std::move(one));
        } else {
            map.emplace(std::move(key), std::move(value));
        }
        return;
    }
    if (it->is_array()) {
        it->push_back(std::move(value));
        return;
    }
    nlohmann::json pair = nlohmann::json::array();
    pair.push_back(std::move(*it));
    pair.push_back(std::move(value));
    *it = std::move(pair);
}

// `scope` is the one at `element`; it is entered and left for each child.
nlohmann::json element_value(pugi::xml_node element, NamespaceScope& scope, const XmlToJsonOptions& options) {
    nlohmann::json map = nlohmann::json::object();
    std::string text;
    bool nil = false;
    bool nil_seen = false;
    for (const auto& attr : element.attributes()) {
        const std::string_view name = attr.name();
        if (is_declaration(name)) continue;
        const auto ns = attribute_namespace(scope, name);
        const std::string_view local = xml_local_name(name);
        if (ns && *ns == kXsiNamespace) {
            if (local == "nil" && !nil_seen) {
                nil_seen = true;
                const std::string_view v = attr.value();
                nil = v == "true" || v == "1";
            }
            continue;
        }
        map[options.attr_prefix + qualified_key(scope, local, ns, options.strip_prefixes)] = attr.value();
    }
    for (const auto& child : element.children()) {
        switch (child.type()) {
            case pugi::node_element: {
                scope.enter(child);
                std::string key = element_key(child, scope, options.strip_prefixes);
                nlohmann::json value = element_value(child, scope, options);
                scope.leave();
                add_child(map, std::move(key), std::move(value), options);
                break;
            }
            case pugi::node_pcdata:
            case pugi::node_cdata: text += child.value(); break;
            default: break;
        }
    }
    const std::string_view trimmed = core::trim_unicode(text);
    if (map.empty()) {
        if (nil || trimmed.empty()) return nullptr;
        return typed_text_value(text, options.typed);
    }
    if (!trimmed.empty()) map[options.text_key] = typed_text_value(trimmed, options.typed);
    return map;
}

}  // namespace

std::string_view xml_local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string> xml_namespace_of(const pugi::xml_node& element) {
    bool bound = true;
    return NamespaceScope::at(element).resolve(prefix_of(element.name()), bound);
}

std::optional<std::string> xml_namespace_of(const pugi::xml_node& element, const pugi::xml_attribute& attribute) {
    return attribute_namespace(NamespaceScope::at(element), attribute.name());
}

namespace {

// The document after its byte-order mark and XML declaration (leading white
// space allowed): the strict scan takes content, where a declaration is
// refused.
std::string_view after_declaration(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return text;
    const std::string_view rest = text.substr(start);
    if (!rest.starts_with("<?xml") || rest.size() < 6 || std::string_view(" \t\r\n").find(rest[5]) == std::string_view::npos)
        return text;
    const auto end = rest.find("?>");
    return end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
}

}  // namespace

Result<void> parse_xml(std::string_view text, XmlDocument& out, PrefixCheck prefixes) {
    // Whitespace-only text is kept: an element's text is every piece of it,
    // blanks between a CDATA section and its neighbours included. Comments and
    // instructions are nodes too: a fault text led by one is no text, and
    // each counts toward the node bound.
    constexpr unsigned kFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype |
                                pugi::parse_comments | pugi::parse_pi;
    if (auto references = check_character_references(text); !references) return references;
    const auto result = out.doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
    if (!result) return invalid(fmt::format("{} at byte {}", result.description(), result.offset));
    auto checked = check_tree(out.doc, prefixes);
    // The parser takes what XML forbids (a bare '&', an undefined entity, an
    // attribute given twice, '<' in a value): the strict scan refuses it, so
    // that no record carries unresolved text or a silently chosen value.
    if (checked) checked = check_well_formed(after_declaration(text));
    if (!checked) out.doc.reset();
    return checked;
}

Result<nlohmann::json> xml_to_value(std::string_view text, const XmlToJsonOptions& options) {
    XmlDocument doc;
    if (auto ok = parse_xml(text, doc); !ok) return fail(std::move(ok.error()));
    const auto root = doc.root();
    nlohmann::json out = nlohmann::json::object();
    out[xml_display_name(root, options.strip_prefixes)] = xml_element_to_value(root, options);
    return out;
}

std::string xml_display_name(const pugi::xml_node& node, bool strip_prefixes) {
    if (node.type() != pugi::node_element) return {};
    return element_key(node, NamespaceScope::at(node), strip_prefixes);
}

nlohmann::json xml_element_to_value(const pugi::xml_node& element, const XmlToJsonOptions& options) {
    NamespaceScope scope = NamespaceScope::at(element);
    return element_value(element, scope, options);
}

nlohmann::json typed_text_value(std::string_view text, bool typed) {
    if (!typed) return std::string(text);
    const std::string_view t = core::trim_unicode(text);
    if (t.empty()) return std::string(text);
    if (t == "true") return true;
    if (t == "false") return false;
    if (t.size() > 18) return std::string(text);
    if (t.size() >= 2 && t.front() == '0' && !t.starts_with("0.")) return std::string(text);
    if (!std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }))
        return std::string(text);
    auto number = core::parse_json_text(t);
    if (!number || !number->is_number()) return std::string(text);
    return std::move(*number);
}

std::optional<pugi::xml_node> find_child_element(const pugi::xml_node& element, std::string_view local) {
    for (const auto& child : element.children())
        if (child.type() == pugi::node_element && xml_local_name(child.name()) == local) return child;
    return std::nullopt;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\t':
            case '\n':
            case '\r': out += static_cast<char>(c); continue;
            default: break;
        }
        if (c < 0x20) continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace kelm::xml
