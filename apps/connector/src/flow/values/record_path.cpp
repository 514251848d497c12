/*
 * Follows dotted paths through JSON records to read or write a value, and copies a record without
 * its top-level keys that begin with an underscore. Reading steps through objects by key and
 * arrays by index, while writing takes each segment as an object key and creates what is missing.
 * The writer finishes its checks before it touches the record, so a refused path changes nothing.
 */
#include "flow/values/record_path.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::pipeline::values {
namespace {

// Ties the limit in the header to the reader's depth: changing one without the other stops the
// build.
static_assert(kMaxWrittenPathSegments + 1 == core::JsonTextSource::kMaxDepth);

// Reads an array index: digits with one optional leading '+', fitting an
// unsigned 64-bit integer. Anything else (empty, a sign alone, '-') is none.
bool read_index(std::string_view segment, std::uint64_t& index) {
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return false;
    std::uint64_t n = 0;
    for (const char c : segment) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that n * 10 + digit cannot wrap: after 1844674407370955161
        // a 5 still fits and a 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        n = n * 10 + digit;
    }
    index = n;
    return true;
}

}  // namespace

const nlohmann::json* value_at_path(const nlohmann::json& record, std::string_view path) {
    const nlohmann::json* at = &record;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string_view segment =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (at->is_object()) {
            const auto& members = at->get_ref<const nlohmann::json::object_t&>();
            const auto found = members.find(segment);  // std::less<>: no key copy
            if (found == members.end()) return nullptr;
            at = &found->second;
        } else if (at->is_array()) {
            const auto& items = at->get_ref<const nlohmann::json::array_t&>();
            std::uint64_t index = 0;
            if (!read_index(segment, index) || index >= items.size()) return nullptr;
            at = &items[static_cast<std::size_t>(index)];
        } else {
            return nullptr;
        }
        // Tested after the lookup, so a trailing dot still counts: "a." looks up the empty key
        // inside "a".
        if (dot == std::string_view::npos) return at;
        start = dot + 1;
    }
}

nlohmann::json without_underscore_keys(const nlohmann::json& object) {
    nlohmann::json out = nlohmann::json::object();
    if (!object.is_object()) return out;
    auto& kept = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, value] : object.get_ref<const nlohmann::json::object_t&>()) {
        if (!key.empty() && key.front() == '_') continue;
        kept.emplace_hint(kept.end(), key, value);  // already in key order
    }
    return out;
}

Result<void> json_set_path(nlohmann::json& record, std::string_view path, nlohmann::json value) {
    if (!record.is_object()) return fail("the record is not a JSON object");
    if (path.empty() || path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos)
        return fail(fmt::format("path '{}' has an empty segment", path));
    // Segments are one more than the dots: 125 dots make 126 segments and pass, 126 dots are
    // refused.
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxWrittenPathSegments)
        return fail(fmt::format("path has more than {} segments", kMaxWrittenPathSegments));
    nlohmann::json* at = &record;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            (*at)[key] = std::move(value);
            return {};
        }
        // operator[] adds a null member for a missing key, and the next line makes it an object. A
        // scalar or array on the way is replaced too: "a.b" on {"a": 5} drops the 5.
        nlohmann::json& next = (*at)[key];
        if (!next.is_object()) next = nlohmann::json::object();
        at = &next;
        start = dot + 1;
    }
}

}  // namespace kelm::pipeline::values
