// The typed-record cursor over a YAML tree. Scalars are typed by the core
// schema (`yes` is text, a quoted "123" is a string), mapping entries come in
// document order with repeated keys kept, application tags (`!block`) are
// visible to enumeration readers, and every error carries the position of
// the offending node and the path of the value being read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/node/node.h>
#include <nlohmann/json_fwd.hpp>

#include "core/value_source.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_node.hpp"

namespace kelm::core {

class YamlSource : public ValueSource {
public:
    // Reads the document's root.
    explicit YamlSource(const YamlDoc& doc);
    // Reads `root`; without `text`, tagged empty scalars count as tags
    // without content (see inspect_yaml).
    explicit YamlSource(YAML::Node root, std::shared_ptr<const YamlText> text = nullptr);
    ~YamlSource() override;

    YamlSource(const YamlSource&) = delete;
    YamlSource& operator=(const YamlSource&) = delete;

    Result<ValueKind> peek() override;
    std::optional<std::string> tag() override;
    Result<void> read_null(std::string_view expected) override;
    Result<bool> read_bool(std::string_view expected) override;
    Result<Number> read_number(std::string_view expected) override;
    Result<std::string> read_string(std::string_view expected) override;
    Result<void> begin_map(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
    Result<void> begin_seq(std::string_view expected) override;
    Result<bool> next_element() override;
    Result<void> end_seq_early(std::size_t count) override;
    // A string is a word without content; an application tag is a word (the
    // tag without its leading "!", a lone "!" kept) whose content is the
    // tagged value, null when nothing follows the tag; a mapping of one
    // entry is a word (its key) with the entry's value as content.
    Result<VariantHead> begin_variant(std::string_view expected) override;
    Result<void> end_variant() override;
    Result<void> skip() override;
    // Scalars by the core schema, mapping keys must be strings, repeated
    // keys keep the last value. A value carrying an application tag has no
    // JSON form and is refused ("invalid type: enum, expected any valid JSON
    // value").
    Result<nlohmann::json> read_json() override;
    Result<std::unique_ptr<BufferedValue>> buffer() override;
    Error invalid_type(std::string_view expected) override;
    Error error(std::string message) override;

private:
    // The value at the cursor. `untagged` is set for the content of a tagged
    // value taken as an enumeration word: its tag has been used up.
    struct Item {
        YAML::Node node;
        int parent_column = -1;
        bool untagged = false;
    };
    // An open mapping or sequence (defined beside the code that walks it).
    struct Frame;

    YamlSource(Item item, std::shared_ptr<const YamlText> text, std::vector<Step> path);

    Result<Item> take();
    Result<YamlValue> inspect(const Item& item) const;
    Error error_at(const YAML::Node& node, std::string message) const;
    Error type_error(const Item& item, const YamlValue& value, std::string_view expected) const;
    Result<nlohmann::json> to_json(const Item& item) const;
    void set_current(Item item);
    void remember(const YAML::Node& node);

    std::shared_ptr<const YamlText> text_;
    std::optional<Item> current_;
    std::optional<YAML::Node> last_;
    std::vector<Frame> frames_;
};

}  // namespace kelm::core
