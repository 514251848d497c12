/*
 * Turns the raw parts of a request into checked values or a finished refusal. JSON bodies pass the
 * content-type test before their text is looked at. A query string is first split and decoded into
 * a map of known keys, and the number and boolean readers work on that map, so a malformed number
 * is refused only when its key is asked for. Path segments are judged one at a time, as text or as
 * a number.
 */
#include "api/request_readers.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "iam/request_text.hpp"

namespace kelm::api {
namespace {

constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

// Integers as the query strings write them: digits with an optional sign
// (`+` arrives as `%2B`, a bare `+` having decoded to a space), and an
// overflow named by its direction.
template <class N>
std::expected<std::optional<N>, Refusal> query_number(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::optional<N>();
    auto refuse = [](std::string_view why) {
        return std::unexpected(text_response(400, std::string(kQueryRefusal) + std::string(why)));
    };
    std::string_view text = it->second;
    if (text.empty()) return refuse("cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    // A '-' is removed only for signed types. For an unsigned type it stays in place and the next
    // check refuses it, so "-1" is answered as an invalid digit and not as a number too small.
    if (text.front() == '+' || (negative && std::is_signed_v<N>)) text.remove_prefix(1);
    // Catches a sign with nothing after it and doubled signs such as "--5" or "+-5".
    if (text.empty() || text.front() == '+' || text.front() == '-') return refuse("invalid digit found in string");
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse("invalid digit found in string");
    // The sign is read with the digits so that the most negative value fits.
    const char* first = negative && std::is_signed_v<N> ? text.data() - 1 : text.data();
    N value{};
    // For "-7" `text` is "7" and `first` points one byte back at the '-', which is still part of
    // the stored string. A '+' stays removed, because from_chars does not accept one.
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    // The sign picks the wording: as a signed 64-bit number 9223372036854775808 is one too large,
    // and -9223372036854775809 one too small.
    if (ec == std::errc::result_out_of_range)
        return refuse(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    if (ec != std::errc() || end != text.data() + text.size()) return refuse("invalid digit found in string");
    return std::optional<N>(value);
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    // Without a ';' find gives npos and the whole header value is kept; with one,
    // "application/json; charset=utf-8" is cut to its media type.
    std::string_view mime = content_type->substr(0, content_type->find(';'));
    mime = core::trim_unicode(mime);
    const std::size_t slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = mime.substr(0, slash);
    const std::string_view subtype = mime.substr(slash + 1);
    if (!core::eq_ignore_ascii_case(type, "application")) return false;
    if (core::eq_ignore_ascii_case(subtype, "json")) return true;
    // The length must exceed five so that something stands before the suffix: "application/+json"
    // is refused, "application/merge-patch+json" accepted.
    return subtype.size() > 5 && core::eq_ignore_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

namespace detail {

// The content type is judged first, so broken JSON sent as text/plain gets 415 and not 400.
std::optional<Refusal> check_json_body(const http::Request& request) {
    if (!is_json_content_type(find_header(request.headers, "content-type")))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    // Only the syntax is judged here: the typed reader walks the text
    // again, so a tree (some ten times the text's size) would be waste.
    core::JsonTextSource text(request.body);
    auto checked = text.skip();
    // finish runs only when skip succeeded, so the error reported is the first one met.
    if (checked) checked = text.finish();
    if (!checked) return text_response(400, "Failed to parse the request body as JSON: " + checked.error().message);
    return std::nullopt;
}

// read_json_body calls this after the syntax check has passed, so the error concerns how the value
// fits the record; a repeated record key, for one, ends up here as 422.
Refusal unfit_body(const Error& error) {
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.with_path());
}

}  // namespace detail

std::optional<Refusal> check_text_body(const http::Request& request) {
    if (core::is_valid_utf8(request.body)) return std::nullopt;
    return text_response(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
}

// Keeps the order, statuses and wording of check_json_body, so a body with bad syntax gets the
// same answer whether a handler wants the tree or a typed record.
std::expected<nlohmann::json, Refusal> read_json_body_value(const http::Request& request) {
    if (!is_json_content_type(find_header(request.headers, "content-type")))
        return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = core::parse_json_text(request.body);
    if (!parsed)
        return std::unexpected(
            text_response(400, "Failed to parse the request body as JSON: " + parsed.error().message));
    return std::move(*parsed);
}

std::expected<QueryValues, Refusal> read_query(std::string_view raw_query,
                                               std::initializer_list<std::string_view> known_keys) {
    QueryValues out;
    std::string_view rest = raw_query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Skips the empty pieces that "a=1&&b=2" or a trailing '&' leave behind.
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        // Splitting at '&' and '=' comes before decoding, so an escaped separator stays part of
        // the text: "q=a%3Db" gives the value "a=b". Only the first '=' divides the pair.
        std::string key = iam::decode_query_value(pair.substr(0, eq));
        // A bare "flag" and "flag=" both store an empty string. The key then counts as present,
        // and the number and boolean readers refuse it.
        std::string value = eq == std::string_view::npos ? std::string() : iam::decode_query_value(pair.substr(eq + 1));
        // The decoded key is compared, so an escaped spelling of a known key counts as that key.
        // Unknown keys never enter the map, which is why repeating them is no error.
        if (std::find(known_keys.begin(), known_keys.end(), key) == known_keys.end()) continue;
        if (out.contains(key))
            return std::unexpected(text_response(400, std::string(kQueryRefusal) + "duplicate field `" + key + "`"));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

std::expected<std::optional<std::uint64_t>, Refusal> query_u64(const QueryValues& values, std::string_view key) {
    return query_number<std::uint64_t>(values, key);
}

std::expected<std::optional<std::int64_t>, Refusal> query_i64(const QueryValues& values, std::string_view key) {
    return query_number<std::int64_t>(values, key);
}

// The match is exact and case-sensitive: "True", "1" and an empty value are all refused.
std::expected<std::optional<bool>, Refusal> query_bool(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    // This is a successful result holding no value, which callers must tell apart from a refusal.
    if (it == values.end()) return std::nullopt;
    if (it->second == "true") return true;
    if (it->second == "false") return false;
    return std::unexpected(text_response(
        400, fmt::format("Failed to deserialize query string: {}: invalid value: string \"{}\", expected a boolean "
                         "(true or false)",
                         key, it->second)));
}

// UTF-8 is checked after decoding, because "%FF" is plain ASCII until then. The result can contain
// '/', as "a%2Fb" becomes "a/b", so it must not be split as a path again. `name` serves only to
// label the refusal.
std::expected<std::string, Refusal> decode_path_segment(std::string_view name, std::string_view raw) {
    std::string bytes = core::percent_decode(raw);
    if (!core::is_valid_utf8(bytes))
        return std::unexpected(text_response(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
    return bytes;
}

std::expected<std::uint64_t, Refusal> path_u64(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first byte that is not a digit, so the end test is what refuses
    // "12x". For an unsigned type it takes no sign, and a value past the 64-bit maximum comes back
    // as an error code. Leading zeros pass: "007" is 7.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u64`", text)));
    return number;
}

}  // namespace kelm::api
