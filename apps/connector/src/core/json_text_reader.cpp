// The cursor operations of the JSON text reader: what the typed-record reader
// calls, the structure of arrays and objects, and error positions.
#include "core/json_text_reader.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelm::core {

namespace {

// The position suffix is appended after this text, so is_nesting_refusal can recognise the refusal
// by its prefix. Both uses share the constant and cannot drift apart.
constexpr std::string_view kNestingRefusal = "recursion limit exceeded";

bool starts_number(int c) {
    return c == '-' || (c >= '0' && c <= '9');
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

}  // namespace

JsonTextSource::JsonTextSource(std::string_view text) : text_(text) {}

std::string JsonTextSource::position_suffix(std::size_t consumed) const {
    if (consumed > text_.size()) consumed = text_.size();
    // The scan runs forward only, so a position before the cached one needs a recount from the
    // start of the text.
    if (consumed < line_cache_index_) {
        line_cache_index_ = 0;
        line_cache_line_ = 1;
        line_cache_line_start_ = 0;
    }
    const char* base = text_.data();
    std::size_t i = line_cache_index_;
    while (i < consumed) {
        const void* nl = std::memchr(base + i, '\n', consumed - i);
        if (nl == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        ++line_cache_line_;
        line_cache_line_start_ = i;
    }
    // The bytes up to `consumed` have been searched even if they held no newline, so the next call
    // may start here while the line start stays as it is.
    line_cache_index_ = consumed;
    return fmt::format(" at line {} column {}", line_cache_line_, consumed - line_cache_line_start_);
}

Error JsonTextSource::error_at(std::string_view message, std::size_t consumed) const {
    Error e(std::string(message) + position_suffix(consumed));
    e.path = path();
    return e;
}

// At the end there is no byte to count, so the position is the length of the text: "[1" reports
// column 2. In "[1 2]" the cursor is at index 3 when the `2` is refused, which reports column 4.
Error JsonTextSource::error_peek(std::string_view message) const {
    return error_at(message, pos_ < text_.size() ? pos_ + 1 : text_.size());
}

Error JsonTextSource::error(std::string message) {
    message += position_suffix(pos_);
    Error e(std::move(message));
    e.path = path();
    return e;
}

int JsonTextSource::skip_ws() {
    const std::size_t n = text_.size();
    while (pos_ < n) {
        const char c = text_[pos_];
        // The cast keeps bytes from 0x80 up positive. With a signed char, 0xFF would come back as
        // -1 and pass for the end of the text.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

Result<void> JsonTextSource::parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
        ++pos_;
        return {};
    }
    if (c == -1) return fail(error_peek("EOF while parsing an object"));
    return fail(error_peek("expected `:`"));
}

// Readers of a value call this before looking at the text. For array elements and the top-level
// value no colon is pending and it does nothing.
Result<void> JsonTextSource::take_colon() {
    if (!colon_pending_) return {};
    colon_pending_ = false;
    return parse_colon();
}

// The check comes before the level is raised, which keeps `depth_` a valid index: the flag arrays
// have kMaxDepth + 1 entries, and index 0 stands for being outside any container. Both flags are
// set anew because an earlier container at the same level has used the slot.
Result<void> JsonTextSource::open_container() {
    if (depth_ >= kMaxDepth) return fail(error_peek(kNestingRefusal));
    ++pos_;
    ++depth_;
    first_[depth_] = true;
    variant_[depth_] = false;
    return {};
}

// A `]` is tested before the first-element flag, so it closes an empty array as well as one that
// has just given an element. After a comma it is refused, so "[1,]" fails with the cursor on the
// bracket, column 4.
Result<bool> JsonTextSource::advance_element() {
    int c = skip_ws();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (c == -1) return fail(error_peek("EOF while parsing a list"));
    // No comma is due before the first element, and the byte found is not judged here. "[,1]"
    // passes this point and is refused by the value read that follows.
    if (first_[depth_]) {
        first_[depth_] = false;
        return true;
    }
    if (c != ',') return fail(error_peek("expected `,` or `]`"));
    ++pos_;
    c = skip_ws();
    if (c == ']') return fail(error_peek("trailing comma"));
    if (c == -1) return fail(error_peek("EOF while parsing a value"));
    return true;
}

// Works as advance_element does, but also makes sure that the cursor stands on a quote when it
// returns true, which is where next_key starts parse_string.
Result<bool> JsonTextSource::advance_key() {
    int c = skip_ws();
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    if (c == -1) return fail(error_peek("EOF while parsing an object"));
    if (first_[depth_]) {
        first_[depth_] = false;
        if (c != '"') return fail(error_peek("key must be a string"));
        return true;
    }
    if (c != ',') return fail(error_peek("expected `,` or `}`"));
    ++pos_;
    c = skip_ws();
    if (c == '"') return true;
    if (c == '}') return fail(error_peek("trailing comma"));
    if (c == -1) return fail(error_peek("EOF while parsing a value"));
    return fail(error_peek("key must be a string"));
}

Result<void> JsonTextSource::finish() {
    if (skip_ws() != -1) return fail(error_peek("trailing characters"));
    return {};
}

// Consumes a pending colon and white space but not the value, so the read that follows starts at
// the same value. Literals are judged by their first letter alone: "nulx" is reported as null
// here, and its spelling is checked when it is read.
Result<ValueKind> JsonTextSource::peek() {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    const int c = skip_ws();
    switch (c) {
        case -1: return fail(error_peek("EOF while parsing a value"));
        case 'n': return ValueKind::null;
        case 't':
        case 'f': return ValueKind::boolean;
        case '"': return ValueKind::string;
        case '[': return ValueKind::sequence;
        case '{': return ValueKind::map;
        default: break;
    }
    if (!starts_number(c)) return fail(error_peek("expected value"));
    // Whether a number is an integer depends on all of its digits (a too
    // large one is a float), so read it and step back.
    const std::size_t start = pos_;
    auto num = parse_number();
    if (!num) return fail(std::move(num.error()));
    pos_ = start;
    return num->kind == Number::Kind::f64 ? ValueKind::floating : ValueKind::integer;
}

Result<void> JsonTextSource::read_null(std::string_view expected) {
    if (auto r = take_colon(); !r) return r;
    const int c = skip_ws();
    if (c == 'n') {
        // The first letter has just been matched, so parse_ident is given the rest of the word.
        ++pos_;
        return parse_ident("ull");
    }
    return fail(invalid_type(expected));
}

Result<bool> JsonTextSource::read_bool(std::string_view expected) {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    const int c = skip_ws();
    if (c == 't' || c == 'f') {
        ++pos_;
        if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return fail(std::move(r.error()));
        return c == 't';
    }
    return fail(invalid_type(expected));
}

// `expected` does not choose the form of the number: it serves the message when the value is not a
// number. Integers and floats both come back in the form parse_number gives them.
Result<Number> JsonTextSource::read_number(std::string_view expected) {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    if (starts_number(skip_ws())) return parse_number();
    return fail(invalid_type(expected));
}

Result<std::string> JsonTextSource::read_string(std::string_view expected) {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    if (skip_ws() == '"') {
        auto s = parse_string();
        if (!s) return fail(std::move(s.error()));
        // The view may lie in `scratch_`, which later strings reuse, so the caller gets a copy of
        // its own.
        return std::string(*s);
    }
    return fail(invalid_type(expected));
}

Result<void> JsonTextSource::begin_map(std::string_view expected) {
    if (auto r = take_colon(); !r) return r;
    if (skip_ws() == '{') return open_container();
    return fail(invalid_type(expected));
}

// An empty optional means that the object has ended; advance_key has then consumed its `}` and
// given back the level.
Result<std::optional<std::string>> JsonTextSource::next_key() {
    auto more = advance_key();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<std::string>();
    auto key = parse_string();
    if (!key) return fail(std::move(key.error()));
    // The `:` stays in the text until the value is read, so that a reader
    // refusing the key reports the position right after it.
    colon_pending_ = true;
    return std::optional<std::string>(std::in_place, *key);
}

Result<void> JsonTextSource::begin_seq(std::string_view expected) {
    if (auto r = take_colon(); !r) return r;
    if (skip_ws() == '[') return open_container();
    return fail(invalid_type(expected));
}

Result<bool> JsonTextSource::next_element() {
    return advance_element();
}

// Serves a caller that wants no more elements than it has read. With one element of "[1,2]" read,
// the comma is taken and the `2` is refused as trailing characters at column 4.
Result<void> JsonTextSource::end_seq_early(std::size_t /*count*/) {
    int c = skip_ws();
    if (c == ']') {
        ++pos_;
        --depth_;
        return {};
    }
    if (c == -1) return fail(error_peek("EOF while parsing a list"));
    if (c == ',') {
        ++pos_;
        c = skip_ws();
        if (c == ']') return fail(error_peek("trailing comma"));
    }
    return fail(error_peek("trailing characters"));
}

// Accepts a bare string, which opens nothing, or an object whose first key is the variant's name.
// The flag in the result tells the two apart; for the object the cursor is left after the colon,
// ready for the content.
Result<VariantHead> JsonTextSource::begin_variant(std::string_view /*expected*/) {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    int c = skip_ws();
    if (c == '"') {
        auto word = parse_string();
        if (!word) return fail(std::move(word.error()));
        return VariantHead{std::string(*word), false};
    }
    if (c == -1) return fail(error_peek("EOF while parsing a value"));
    if (c != '{') return fail(error_peek("expected value"));
    if (auto r = open_container(); !r) return fail(std::move(r.error()));
    // Has to follow open_container, which raises `depth_` and clears the flag of the new level.
    variant_[depth_] = true;
    c = skip_ws();
    if (c == -1) return fail(error_peek("EOF while parsing a value"));
    if (c == '}') return fail(error_peek("expected value"));
    if (c != '"') return fail(error_peek("key must be a string"));
    auto word = parse_string();
    if (!word) return fail(std::move(word.error()));
    VariantHead head{std::string(*word), true};
    // The colon is taken at once, so `colon_pending_` stays false and the content can be read
    // directly.
    if (auto r = parse_colon(); !r) return fail(std::move(r.error()));
    return head;
}

Result<void> JsonTextSource::end_variant() {
    // Only the one-member object form has anything to close.
    if (depth_ == 0 || !variant_[depth_]) return {};
    const int c = skip_ws();
    if (c == '}') {
        ++pos_;
        // The flag is cleared while `depth_` still names the level being closed.
        variant_[depth_] = false;
        --depth_;
        return {};
    }
    if (c == -1) return fail(error_peek("EOF while parsing an object"));
    return fail(error_here("expected value"));
}

Result<void> JsonTextSource::skip() {
    if (auto r = take_colon(); !r) return r;
    if (skip_plain_value()) return {};
    return skip_value();
}

Result<nlohmann::json> JsonTextSource::read_json() {
    if (auto r = take_colon(); !r) return fail(std::move(r.error()));
    return parse_value();
}

// Consumes the value in order to describe it, and a syntax error met on the way takes precedence:
// asking for a boolean at "nulx" reports the misspelt word, not a type mismatch. Callers may come
// here directly after a key, hence the colon step.
Error JsonTextSource::invalid_type(std::string_view expected) {
    if (auto r = take_colon(); !r) return std::move(r.error());
    const int c = skip_ws();
    switch (c) {
        case -1: return error_peek("EOF while parsing a value");
        case 'n':
            ++pos_;
            if (auto r = parse_ident("ull"); !r) return std::move(r.error());
            return error_here(invalid_type_message("null", expected));
        case 't':
        case 'f':
            ++pos_;
            if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return std::move(r.error());
            return error_here(invalid_type_message(c == 't' ? "boolean `true`" : "boolean `false`", expected));
        case '"': {
            auto s = parse_string();
            if (!s) return std::move(s.error());
            return error_here(invalid_type_message(describe_string(*s), expected));
        }
        case '[':
        case '{': {
            // The whole value is consumed so that reading could go on after
            // it; the message points at its opening bracket.
            const std::size_t at = pos_ + 1;
            if (auto r = skip_value(); !r) return std::move(r.error());
            return error_at(invalid_type_message(c == '[' ? "sequence" : "map", expected), at);
        }
        default: break;
    }
    if (!starts_number(c)) return error_peek("expected value");
    auto num = parse_number();
    if (!num) return std::move(num.error());
    return error_here(invalid_type_message(describe_number(*num), expected));
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
    JsonTextSource source(text);
    auto value = source.read_json();
    if (!value) return value;
    if (auto end = source.finish(); !end) return fail(std::move(end.error()));
    return value;
}

bool is_nesting_refusal(const Error& error) {
    return error.message.starts_with(kNestingRefusal);
}

// Only a nesting refusal leads to the second parse; other errors are returned as they are. If the
// second parse fails too, the first refusal is returned, since it carries a position.
Result<nlohmann::json> parse_stored_json_text(std::string_view text) {
    auto value = parse_json_text(text);
    if (value || !is_nesting_refusal(value.error())) return value;
    // nlohmann's parser keeps its own stack, so depth costs it no recursion.
    auto deep = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, nlohmann reports malformed text through a discarded value
    // instead of throwing.
    if (deep.is_discarded()) return value;
    return deep;
}

}  // namespace kelm::core
