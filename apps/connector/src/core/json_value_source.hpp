// Cursor over an in-memory JSON value (nlohmann::json), so that API bodies,
// stored documents and values already parsed elsewhere are read by the same
// record readers as JSON text and YAML. Messages carry no position.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/value_source.hpp"

namespace kelm::core {

class JsonValueSource : public ValueSource {
public:
    // Reads `root`, which must outlive the source.
    explicit JsonValueSource(const nlohmann::json& root);
    // Reads a value the source keeps for itself.
    static std::unique_ptr<JsonValueSource> owning(nlohmann::json value);
    // Reads the entries as one map walked in the given order (repeated keys
    // included); other uses of that map see it as an object, last entry winning.
    static std::unique_ptr<JsonValueSource> of_entries(std::vector<std::pair<std::string, nlohmann::json>> entries);
    ~JsonValueSource() override;

    JsonValueSource(const JsonValueSource&) = delete;
    JsonValueSource& operator=(const JsonValueSource&) = delete;

    Result<ValueKind> peek() override;
    Result<void> read_null(std::string_view expected) override;
    Result<bool> read_bool(std::string_view expected) override;
    Result<Number> read_number(std::string_view expected) override;
    Result<std::string> read_string(std::string_view expected) override;
    Result<void> begin_map(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
    // The value's own key, never `scratch`.
    Result<std::optional<std::string_view>> next_key_view(std::string& scratch) override;
    Result<void> begin_seq(std::string_view expected) override;
    Result<bool> next_element() override;
    Result<void> end_seq_early(std::size_t count) override;
    Result<VariantHead> begin_variant(std::string_view expected) override;
    Result<void> end_variant() override;
    Result<void> skip() override;
    Result<nlohmann::json> read_json() override;
    Result<std::unique_ptr<BufferedValue>> buffer() override;
    Error invalid_type(std::string_view expected) override;
    Error error(std::string message) override;

private:
    struct Frame;
    struct OwnedTag {};
    JsonValueSource(OwnedTag, std::unique_ptr<nlohmann::json> owned);

    // The value at the cursor, or an error when the caller has nothing left
    // to read (a reader bug rather than a document fault).
    Result<const nlohmann::json*> take();

    std::unique_ptr<nlohmann::json> owned_;
    std::unique_ptr<std::vector<std::pair<std::string, nlohmann::json>>> entries_;
    const nlohmann::json* current_ = nullptr;
    std::vector<Frame> frames_;
};

// What an invalid-type message says was found for a JSON value:
// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_json(const nlohmann::json& v);

}  // namespace kelm::core
