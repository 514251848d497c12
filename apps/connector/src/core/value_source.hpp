// The cursor the typed-record reader walks. Three front ends implement it:
// JSON text (streaming, with line and column), an in-memory JSON value
// (nlohmann::json) and a YAML node. Record readers are written once against
// this interface and behave alike on all three; only the wording of a few
// syntax-level failures and the position suffix differ by front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::core {

enum class ValueKind : std::uint8_t { null, boolean, integer, floating, string, sequence, map };

// A number as the front end read it. Integers stay exact: `i64` for negative
// values, `u64` for the rest; anything else is a 64-bit float.
struct Number {
    enum class Kind : std::uint8_t { i64, u64, f64 };
    Kind kind = Kind::u64;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;

    static Number of_i64(std::int64_t v) {
        return v < 0 ? Number{Kind::i64, v, 0, 0.0} : Number{Kind::u64, 0, static_cast<std::uint64_t>(v), 0.0};
    }
    static Number of_u64(std::uint64_t v) { return Number{Kind::u64, 0, v, 0.0}; }
    static Number of_f64(double v) { return Number{Kind::f64, 0, 0, v}; }
    double as_f64() const {
        return kind == Kind::f64 ? f : kind == Kind::i64 ? static_cast<double>(i) : static_cast<double>(u);
    }
};

// The head of an enumeration word as it may be written: a plain string
// ("block"), a one-member object whose value is the content ({"block":null}),
// or a YAML tag (`!block`, content after the tag). `has_content` is false only
// for the plain string form.
struct VariantHead {
    std::string word;
    bool has_content = false;
    // A YAML tag (`!word value`) rather than a one-member map: its content is
    // the tagged value itself, with no step of its own in a path.
    bool tagged = false;
};

class ValueSource;

// A value taken out of a document so that several readers can try it in turn
// (untagged choices, choices tagged by a member). Each `open()` starts a fresh
// cursor at the value; errors from it carry the position where the value ended
// in the original text, if any.
class BufferedValue {
public:
    virtual ~BufferedValue() = default;
    virtual std::unique_ptr<ValueSource> open() const = 0;
};

class ValueSource {
public:
    virtual ~ValueSource() = default;

    // Kind of the value at the cursor, not consuming it. A YAML tagged value
    // reports the kind of its content; `tag()` tells the tag.
    virtual Result<ValueKind> peek() = 0;
    // YAML only: the tag of the value at the cursor, with its leading "!"
    // (none for untagged values and for the JSON front ends).
    virtual std::optional<std::string> tag() { return std::nullopt; }

    // Scalars. Each consumes the value at the cursor; a value of another kind
    // fails with "invalid type: <found>, expected <expected>".
    virtual Result<void> read_null(std::string_view expected) = 0;
    virtual Result<bool> read_bool(std::string_view expected) = 0;
    virtual Result<Number> read_number(std::string_view expected) = 0;
    virtual Result<std::string> read_string(std::string_view expected) = 0;

    // Maps: `begin_map`, then `next_key` until it gives none; after each key
    // exactly one value is read or skipped. A key that is not a string fails
    // ("key must be a string" in JSON text).
    virtual Result<void> begin_map(std::string_view expected) = 0;
    virtual Result<std::optional<std::string>> next_key() = 0;
    // The same key as a view, for a reader that looks at it and then reads
    // its value: it stays valid while the map is open and `scratch` is left
    // alone. A source that holds its keys in memory hands out its own; the
    // others fill `scratch`.
    virtual Result<std::optional<std::string_view>> next_key_view(std::string& scratch) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return std::optional<std::string_view>{};
        scratch = std::move(**key);
        return std::optional<std::string_view>{scratch};
    }

    // Sequences: `begin_seq`, then `next_element` until it gives false, each
    // true followed by reading or skipping one element.
    virtual Result<void> begin_seq(std::string_view expected) = 0;
    virtual Result<bool> next_element() = 0;
    // Array forms of records: after `count` elements the record takes no
    // more. Closes the sequence, or fails when elements remain: JSON text
    // "trailing characters" (or "trailing comma" before the closing bracket),
    // a JSON value or YAML "invalid length N, expected fewer elements in array"
    // with N the sequence's length.
    virtual Result<void> end_seq_early(std::size_t count) = 0;

    // Enumeration words and externally tagged choices. After a head with
    // content, the content is read (or `read_null("unit")` for a unit word),
    // then `end_variant` closes the form. Wrong shapes fail with the front
    // end's wording (JSON text "expected value"; a JSON value "invalid type:
    // <found>, expected string or map" and "invalid value: map, expected map
    // with a single key").
    virtual Result<VariantHead> begin_variant(std::string_view expected) = 0;
    virtual Result<void> end_variant() = 0;

    // Consume and discard the value at the cursor, whatever it holds.
    virtual Result<void> skip() = 0;
    // Consume the value at the cursor as a JSON value: objects keep each key
    // once (the last occurrence wins) in byte order; whole numbers within the
    // 64-bit ranges stay integers.
    virtual Result<nlohmann::json> read_json() = 0;
    // Consume the value at the cursor so that it can be read again from the
    // start (see BufferedValue).
    virtual Result<std::unique_ptr<BufferedValue>> buffer() = 0;

    // Consume the value at the cursor and return
    // "invalid type: <found>, expected <expected>" for it.
    virtual Error invalid_type(std::string_view expected) = 0;
    // An error raised by a reader at the current position: the JSON text
    // front end appends " at line L column C"; every front end records the
    // current path.
    virtual Error error(std::string message) = 0;

    // The path of the value at the cursor, kept by the record readers:
    // member names joined by ".", "[n]" for array elements.
    // The steps past the current depth are kept for the next pushes, so
    // that walking a record reuses their texts instead of making new ones.
    void push_key(std::string_view key) {
        Step& s = next_step();
        s.key.assign(key);
        s.is_index = false;
    }
    void push_index(std::size_t index) {
        Step& s = next_step();
        s.index = index;
        s.is_index = true;
    }
    void pop_path() {
        if (depth_ > 0) --depth_;
    }
    std::string path() const {
        std::string out;
        for (std::size_t i = 0; i < depth_; ++i) {
            const Step& s = path_[i];
            if (s.is_index) {
                out += '[';
                out += std::to_string(s.index);
                out += ']';
            } else {
                if (!out.empty()) out += '.';
                out += s.key;
            }
        }
        return out;
    }

    // Set by readers of the service's own stored text, whose writer puts null
    // where a float was NaN or infinite: a null float then reads as NaN instead
    // of failing, so that such a record stays readable.
    void set_null_float_as_nan(bool on) { null_float_as_nan_ = on; }
    bool null_float_as_nan() const { return null_float_as_nan_; }

    // Set by readers of documents whose rules refuse a null where a list, a
    // map or a record is expected; the configuration's rules read such a
    // null as empty.
    void set_null_never_empty(bool on) { null_never_empty_ = on; }
    bool null_never_empty() const { return null_never_empty_; }

    // The two rules above, as `from` reads (a value reopened out of it).
    void take_reading_rules(const ValueSource& from) {
        null_float_as_nan_ = from.null_float_as_nan_;
        null_never_empty_ = from.null_never_empty_;
    }

protected:
    struct Step {
        std::string key;
        std::size_t index = 0;
        bool is_index = false;
    };
    // Starts the path at `steps` (a source reading a value taken out of
    // another document).
    void set_path(std::vector<Step> steps) {
        path_ = std::move(steps);
        depth_ = path_.size();
    }
    std::vector<Step> path_;
    // How many of `path_` are the current path.
    std::size_t depth_ = 0;
    bool null_float_as_nan_ = false;
    bool null_never_empty_ = false;

private:
    Step& next_step() {
        if (depth_ == path_.size()) path_.emplace_back();
        return path_[depth_++];
    }
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": what invalid-type messages say was found.
// The string is copied raw unless an `EscapeFoundStrings` guard is alive.
// While a `RedactFoundValues` guard is alive on the thread, numbers and
// strings are named by their kind only ("integer", "string").
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// Reading messages end up in logs, API replies and `--check-config` output;
// a value found under a member that names a secret must not appear there.
// The record reader holds this guard while it reads such a member.
class RedactFoundValues {
public:
    explicit RedactFoundValues(bool active);
    ~RedactFoundValues();
    RedactFoundValues(const RedactFoundValues&) = delete;
    RedactFoundValues& operator=(const RedactFoundValues&) = delete;

private:
    bool active_;
};
bool found_values_redacted();

// Configuration and record messages quote a found string as it is. Messages
// that travel inside JSON to a program (tool replies) hold this guard so that
// quotes, backslashes and control characters in the text are escaped and the
// quoted value stays unambiguous. Redaction still wins.
class EscapeFoundStrings {
public:
    EscapeFoundStrings();
    ~EscapeFoundStrings();
    EscapeFoundStrings(const EscapeFoundStrings&) = delete;
    EscapeFoundStrings& operator=(const EscapeFoundStrings&) = delete;
};
bool found_strings_escaped();

}  // namespace kelm::core
