#include "core/yaml_document.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

namespace kelm::core {

namespace {

std::string at(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

std::string too_deep(const YAML::Mark& m) {
    return fmt::format("YAML nesting too deep (more than {} levels)", kYamlMaxDepth) + at(m);
}

// Walks the tree as readers will, aliases expanded, stopping at the first
// limit crossed. A cycle (`&a [*a]`) ends at the depth limit.
struct LimitWalk {
    std::size_t visited = 0;
    std::size_t text_bytes = 0;
    std::optional<Error> failure;

    void walk(const YAML::Node& node, std::size_t depth) {
        if (failure) return;
        if (++visited > kYamlMaxExpandedValues) {
            failure = Error(fmt::format("YAML document too large (more than {} values with aliases expanded)",
                                        kYamlMaxExpandedValues) +
                            at(node.Mark()));
            return;
        }
        if (node.IsScalar()) {
            text_bytes += node.Scalar().size();
            if (text_bytes > kYamlMaxExpandedBytes)
                failure = Error(fmt::format("YAML document too large (more than {} bytes of text with aliases expanded)",
                                            kYamlMaxExpandedBytes) +
                                at(node.Mark()));
            return;
        }
        if (!node.IsMap() && !node.IsSequence()) return;
        if (depth > kYamlMaxDepth) {
            failure = Error(too_deep(node.Mark()));
            return;
        }
        if (node.IsMap()) {
            for (auto it = node.begin(); it != node.end() && !failure; ++it) {
                walk(it->first, depth + 1);
                walk(it->second, depth + 1);
            }
        } else {
            for (auto it = node.begin(); it != node.end() && !failure; ++it) walk(*it, depth + 1);
        }
    }
};

// Whether the quoted scalar opening at `open` ends before the text does.
// yaml-cpp takes one left open as running to the end of the text, so the
// rest of a file (sections, secrets) would become one string.
bool quote_closes(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return true;
        }
    }
    return false;
}

// Notes where each document starts and the first quoted scalar left open;
// the content is not needed.
class DocumentStarts : public YAML::EventHandler {
public:
    explicit DocumentStarts(std::string_view text) : text_(text) {}

    std::vector<YAML::Mark> starts;
    std::optional<YAML::Mark> unclosed;

    void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
        if (unclosed || mark.pos < 0) return;
        const std::size_t at_byte = static_cast<std::size_t>(mark.pos) + (text_.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        if (at_byte >= text_.size() || (text_[at_byte] != '"' && text_[at_byte] != '\'')) return;
        if (!quote_closes(text_, at_byte)) unclosed = mark;
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

private:
    std::string_view text_;
};

// Counts the documents of `text`, stopping early. yaml-cpp's own LoadAll
// never ends on some malformed texts (a stray "," outside any flow
// collection): the parser then yields empty documents without moving on. A
// document starting where the previous one started is that case and is
// reported as a syntax error.
Result<std::size_t> count_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentStarts handler(text);
    while (handler.starts.size() < 3 && parser.HandleNextDocument(handler)) {
        if (handler.unclosed) return fail("end of quoted scalar not found" + at(*handler.unclosed));
        const auto& starts = handler.starts;
        if (starts.size() >= 2 && starts[starts.size() - 1].pos == starts[starts.size() - 2].pos) {
            const YAML::Mark& m = starts.back();
            std::size_t at_byte = static_cast<std::size_t>(m.pos) + (text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
            std::string what = at_byte < text.size() ? fmt::format("character '{}'", text[at_byte]) : "end of text";
            return fail("unexpected " + what + " after the document" + at(m));
        }
    }
    if (handler.unclosed) return fail("end of quoted scalar not found" + at(*handler.unclosed));
    if (handler.starts.size() >= 2) {
        return fail("expected a single YAML document, found a second one" + at(handler.starts[1]));
    }
    return handler.starts.size();
}

// YAML text holds no C0 control but tab, line feed and carriage return;
// yaml-cpp does not check, and reads 0x04 as the end of the text, a NUL as
// an escape or the text as UTF-16, taking in a document that is not the one
// written. DEL, which yaml-cpp reads as a character like any other, is left
// to the readers of the values.
Result<void> check_yaml_characters(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return fail(fmt::format("control character U+{:04X} is not allowed in YAML at line {} column {}", c, line,
                                    column));
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {};
}

}  // namespace

YamlDoc::YamlDoc(YAML::Node root, std::shared_ptr<const YamlText> text)
    : root_(std::move(root)), text_(std::move(text)) {}

Result<void> check_yaml_tree(const YAML::Node& root) {
    LimitWalk w;
    w.walk(root, 1);
    if (w.failure) return fail(std::move(*w.failure));
    return {};
}

Result<std::optional<YamlDoc>> parse_yaml(std::string_view text) {
    if (auto clean = check_yaml_characters(text); !clean) return fail(std::move(clean.error()));
    const std::string owned(text);
    std::optional<YAML::Node> root;
    try {
        auto count = count_documents(owned);
        if (!count) return fail(std::move(count.error()));
        if (*count == 0) return std::optional<YamlDoc>{};
        root.emplace(YAML::Load(owned));
    } catch (const YAML::DeepRecursion& e) {
        return fail(too_deep(e.mark));
    } catch (const YAML::Exception& e) {
        return fail(e.msg + at(e.mark));
    } catch (const std::exception& e) {
        return fail(std::string("cannot parse YAML: ") + e.what());
    }
    auto checked = check_yaml_tree(*root);
    if (!checked) return fail(std::move(checked.error()));
    auto source = std::make_shared<YamlText>();
    source->text = owned;
    if (source->text.starts_with("\xEF\xBB\xBF")) source->bom = 3;
    return std::optional<YamlDoc>(YamlDoc(*root, std::move(source)));
}

Result<YamlDoc> parse_yaml_document(std::string_view text) {
    auto doc = parse_yaml(text);
    if (!doc) return fail(std::move(doc.error()));
    if (!*doc) return fail("no YAML document in the text (it is empty or holds only comments)");
    return std::move(**doc);
}

}  // namespace kelm::core
