// Streaming reader of JSON text. It walks UTF-8 text in place (no intermediate
// tree) as a ValueSource for the typed-record reader, and every error it gives
// ends with " at line L column C", the column counting bytes of the line up to
// the last byte read.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/value_source.hpp"

namespace kelm::core {

class JsonTextSource : public ValueSource {
public:
    // Arrays and objects may nest this deep (the outermost being level 1);
    // opening one more fails with "recursion limit exceeded".
    static constexpr std::size_t kMaxDepth = 127;

    // The text must outlive the source.
    explicit JsonTextSource(std::string_view text);

    // After the top-level value: only white space may follow.
    Result<void> finish();

    Result<ValueKind> peek() override;
    Result<void> read_null(std::string_view expected) override;
    Result<bool> read_bool(std::string_view expected) override;
    Result<Number> read_number(std::string_view expected) override;
    Result<std::string> read_string(std::string_view expected) override;
    Result<void> begin_map(std::string_view expected) override;
    Result<std::optional<std::string>> next_key() override;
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

    // " at line L column C" for the given count of bytes read from the start.
    std::string position_suffix(std::size_t consumed) const;

private:
    // Next byte after white space, not consumed; -1 at the end of the text.
    int skip_ws();
    // An error positioned after `consumed` bytes of the text.
    Error error_at(std::string_view message, std::size_t consumed) const;
    // Positioned at the last byte read.
    Error error_here(std::string_view message) const { return error_at(message, pos_); }
    // Positioned at the byte under the cursor (which counts as read).
    Error error_peek(std::string_view message) const;

    // A key was read by `next_key`: consume the `:` before its value.
    Result<void> take_colon();
    Result<void> parse_colon();
    // Consumes the `[` or `{` under the cursor, one level deeper.
    Result<void> open_container();
    // Moves to the next element of the innermost array (true), or past its
    // `]` (false).
    Result<bool> advance_element();
    // Moves to the opening quote of the next key of the innermost object
    // (true), or past its `}` (false).
    Result<bool> advance_key();
    Result<void> parse_ident(std::string_view rest);
    Result<Number> parse_number();
    Result<std::string_view> parse_string();
    Result<void> parse_escape();
    Result<void> skip_value();
    // `skip_value` for the common case, without its per-token results: a
    // value this passes `skip_value` passes too, ending at the same place.
    // Anything unusual, well formed or not, answers false with the cursor
    // unmoved, and `skip_value` walks it with its exact checks and messages.
    bool skip_plain_value();
    Result<nlohmann::json> parse_value();
    Result<void> parse_value_into(nlohmann::json& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // Whether the key or element about to be read is the first of its
    // container, one flag per open level.
    std::array<bool, kMaxDepth + 1> first_{};
    // Whether the level was opened by `begin_variant` (its `}` is taken by
    // `end_variant`).
    std::array<bool, kMaxDepth + 1> variant_{};
    // A key was read; the `:` before its value is still in the text.
    bool colon_pending_ = false;
    // Decoded text of strings that hold escapes, reused across strings.
    std::string scratch_;

    // Line of the last position asked for, so that successive error and
    // buffer positions do not rescan the text from its start.
    mutable std::size_t line_cache_index_ = 0;
    mutable std::size_t line_cache_line_ = 1;
    mutable std::size_t line_cache_line_start_ = 0;
};

// The whole text as one JSON value, white space around it allowed; objects
// keep the last value of a repeated key.
Result<nlohmann::json> parse_json_text(std::string_view text);

// A text the service wrote itself (a store's column, a file of its own): read
// as parse_json_text reads it, but past its nesting bound, which is meant for
// outside input. A record may come deeper than that from a source that is not
// JSON (XML takes 512 levels); what the service took and stored reads back.
Result<nlohmann::json> parse_stored_json_text(std::string_view text);

// Whether `error` is the reader's refusal of a text nested past its bound.
bool is_nesting_refusal(const Error& error);

}  // namespace kelm::core
