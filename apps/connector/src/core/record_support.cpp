/*
 * Reads scalar values and variant tags from a ValueSource and builds the error texts that go with
 * them. Readers ask the source for a token, pass its failure on unchanged, and turn a value that
 * breaks their own rule into an error through src.error. For tagged values, read_tag scans a map
 * for the tag and tag_index then turns the result into an index. The path helpers put an outer
 * location in front of errors raised by a separately opened source.
 */
#include "core/record_support.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/record_field.hpp"

namespace kelm::core {

Result<std::string> read_non_empty_string(ValueSource& src) {
    auto s = src.read_string("a string");
    if (!s) return s;
    if (s->empty()) return fail(src.error("shorter than 1 characters"));
    return s;
}

}  // namespace kelm::core

namespace kelm::core::record_detail {

Result<bool> read_bool(ValueSource& src) {
    return src.read_bool("a boolean");
}

Result<std::string> read_string(ValueSource& src) {
    return src.read_string("a string");
}

Result<double> read_f64(ValueSource& src) {
    // Only a source that opts in maps null to NaN, and a null carrying a tag still goes to
    // read_number.
    if (src.null_float_as_nan()) {
        auto null = at_plain_null(src);
        if (!null) return fail(std::move(null.error()));
        if (*null) {
            if (auto r = src.read_null("f64"); !r) return fail(std::move(r.error()));
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    auto n = src.read_number("f64");
    if (!n) return fail(std::move(n.error()));
    return n->as_f64();
}

namespace {

// A float is the wrong type for an integer member, while an integer outside the range is only a
// wrong value: 1.5 gives "invalid type", 70000 for a u16 gives "invalid value".
Error wrong_number(ValueSource& src, const Number& n, std::string_view name) {
    const char* what = n.kind == Number::Kind::f64 ? "invalid type: " : "invalid value: ";
    return src.error(what + describe_number(n) + ", expected " + std::string(name));
}

}  // namespace

Result<std::uint64_t> read_unsigned(ValueSource& src, std::uint64_t max, std::string_view name) {
    auto n = src.read_number(name);
    if (!n) return fail(std::move(n.error()));
    // The kind is tested first because `u` is meaningful only for u64; a number of another kind
    // fails whatever its value.
    if (n->kind != Number::Kind::u64 || n->u > max) return fail(wrong_number(src, *n, name));
    return n->u;
}

Result<std::int64_t> read_signed(ValueSource& src, std::int64_t min, std::int64_t max, std::string_view name) {
    auto n = src.read_number(name);
    if (!n) return fail(std::move(n.error()));
    if (n->kind == Number::Kind::f64) return fail(wrong_number(src, *n, name));
    if (n->kind == Number::Kind::u64) {
        // Compared as unsigned before the cast, so a value beyond the signed range cannot wrap to
        // a negative. This needs max to be non-negative: with max 127, 100 passes and 200 fails.
        if (n->u > static_cast<std::uint64_t>(max)) return fail(wrong_number(src, *n, name));
        return static_cast<std::int64_t>(n->u);
    }
    // Only the lower bound is tested, which relies on non-negative integers arriving as u64 above.
    if (n->i < min) return fail(wrong_number(src, *n, name));
    return n->i;
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list gives an
// empty string, so the callers here word that case themselves.
std::string expected_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
        return out;
    }
    if (names.size() > 2) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (names.empty()) return out + "there are no fields";
    return out + "expected " + expected_list(names);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string out = "unknown variant `" + std::string(word) + "`, ";
    if (words.empty()) return out + "there are no variants";
    return out + "expected " + expected_list(words);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With base "legs", an inner path "[2].from" becomes "legs[2].from", "from" becomes "legs.from",
// and an empty one becomes "legs". An index is joined without a dot.
Error under_path(const ValueSource& outer, Error e) {
    const std::string base = outer.path();
    if (base.empty()) return e;
    if (e.path.empty())
        e.path = base;
    else if (e.path.front() == '[')
        e.path = base + e.path;
    else
        e.path = base + "." + e.path;
    return e;
}

// The prefix is added only when the opened source has no path of its own; otherwise the error is
// returned as it came.
Error under_path_of_opened(const ValueSource& outer, const ValueSource& opened, Error e) {
    if (!opened.path().empty()) return e;
    return under_path(outer, std::move(e));
}

Result<bool> at_plain_null(ValueSource& src) {
    auto kind = src.peek();
    if (!kind) return fail(std::move(kind.error()));
    return *kind == ValueKind::null && !src.tag().has_value();
}

// Exactly one part of the result counts: `position` for an integer when by_position is set, `word`
// otherwise. Without by_position an integer goes to read_string like any other value.
Result<TagValue> read_tag_value(ValueSource& src, bool by_position) {
    if (by_position) {
        auto kind = src.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == ValueKind::integer) {
            auto n = src.read_number("variant identifier");
            if (!n) return fail(std::move(n.error()));
            return TagValue{{}, *n};
        }
    }
    auto w = src.read_string("variant identifier");
    if (!w) return fail(std::move(w.error()));
    return TagValue{std::move(*w), std::nullopt};
}

// Reads the map to its end even after the tag is found, so the tag may stand anywhere and a second
// one is still reported.
Result<TagValue> read_tag(ValueSource& src, std::string_view tag, std::string_view phrase, bool by_position) {
    if (auto r = src.begin_map(phrase); !r) return fail(std::move(r.error()));
    std::optional<TagValue> value;
    while (true) {
        auto key = src.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (**key != tag) {
            // The value of an unrelated key must be passed over before the next key can be asked
            // for.
            if (auto r = src.skip(); !r) return fail(std::move(r.error()));
            continue;
        }
        // Raised before the step into the key, so the error is located at the map, as a missing
        // tag is.
        if (value) return fail(src.error(duplicate_field(tag)));
        PathStep step(src, **key);
        auto v = read_tag_value(src, by_position);
        if (!v) return fail(std::move(v.error()));
        value = std::move(*v);
    }
    if (!value) return fail(src.error(missing_field(tag)));
    return std::move(*value);
}

Result<std::size_t> tag_index(ValueSource& src, const TagValue& tag, std::span<const std::string_view> words) {
    if (tag.position) {
        const Number& n = *tag.position;
        // With three words, positions 0 to 2 are accepted and 3 is refused; the kind test keeps
        // negatives and floats out of the comparison.
        if (n.kind == Number::Kind::u64 && n.u < words.size()) return static_cast<std::size_t>(n.u);
        return fail(src.error("invalid value: " + describe_number(n) + ", expected variant index 0 <= i < " +
                              std::to_string(words.size())));
    }
    // The match is exact, and the index returned is the place in `words`, so that list must keep
    // the order the caller selects variants by.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == tag.word) return i;
    return fail(src.error(unknown_variant(tag.word, words)));
}

std::unique_ptr<ValueSource> open_entries(const Entries& entries) {
    return JsonValueSource::of_entries(entries);
}

std::unique_ptr<ValueSource> open_value(const nlohmann::json& v) {
    return std::make_unique<JsonValueSource>(v);
}

// Malformed text makes nlohmann throw instead of returning an Error, so the text must be one
// complete JSON document, as field_default's writer output is meant to be.
nlohmann::json parse_written(const std::string& text) {
    return nlohmann::json::parse(text);
}

}  // namespace kelm::core::record_detail
