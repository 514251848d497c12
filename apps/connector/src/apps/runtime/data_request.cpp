/*
 * Reads the JSON text of a list request into a `DataReq`, works out which rows it asks for and
 * builds the reply. Reading stops at the first problem and returns its text. The body is gone over
 * twice, once parsed into a value and once as raw text, because a parsed object cannot show a
 * repeated key. `data_reply` calls `page_window` again, so the page size it reports is the limit
 * after clamping and not the number sent.
 */
#include "apps/runtime/data_request.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "apps/records/record_query.hpp"
#include "core/json_text_reader.hpp"
#include "core/record_support.hpp"

namespace kelm::apps::runtime {

using nlohmann::json;
using records::kDefaultListPageSize;
using records::kMaxExportRows;
using records::kMaxListPageSize;

namespace {

// Has three results: an error for a wrong type, no value when the member is absent or null, and
// the number. A negative number or a fraction such as 2.5 is an error and is not rounded.
std::expected<std::optional<std::uint64_t>, std::string> unsigned_member(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned()) return std::unexpected(std::string("`") + name + "` must be an unsigned integer");
    return it->get<std::uint64_t>();
}

// Empty text is a value here and differs from an absent member.
std::expected<std::optional<std::string>, std::string> text_member(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string("`") + name + "` must be a string");
    return it->get<std::string>();
}

// The parsed value keeps only the last of a repeated key, so a `sort` that
// names `field` or `dir` twice is found in the text itself. `body` is known
// to be well-formed JSON here.
std::optional<std::string> repeated_sort_member(std::string_view body) {
    core::JsonTextSource src(body);
    if (auto kind = src.peek(); !kind || *kind != core::ValueKind::map || !src.begin_map("")) return std::nullopt;
    for (;;) {
        auto key = src.next_key();
        if (!key || !*key) return std::nullopt;
        auto kind = src.peek();
        if (!kind) return std::nullopt;
        // Other members are skipped whole, so repeats inside `filters` are not looked at. A `sort`
        // that is not an object is left for the caller's own type check.
        if (**key != "sort" || *kind != core::ValueKind::map) {
            if (!src.skip()) return std::nullopt;
            continue;
        }
        if (!src.begin_map("")) return std::nullopt;
        // Declared inside the loop, so each `sort` object starts afresh when the body holds more
        // than one.
        bool field = false;
        bool dir = false;
        for (;;) {
            auto member = src.next_key();
            if (!member) return std::nullopt;
            if (!*member) break;
            // Points at the flag for this key, or is null for other members, which may repeat.
            // With `field` given twice, the first sets the flag and the second returns the error
            // before its value is read.
            bool* seen = **member == "field" ? &field : **member == "dir" ? &dir : nullptr;
            if (seen && *seen) return src.error(core::record_detail::duplicate_field(**member)).message;
            if (seen) *seen = true;
            // The value has to be passed over, or the reader would not stand at the next key.
            if (!src.skip()) return std::nullopt;
        }
    }
}

}  // namespace

std::expected<DataReq, std::string> read_data_req(std::string_view body) {
    DataReq req;
    // No body at all is a valid request and gives the defaults, which `page_window` reads as the
    // first page.
    if (body.empty()) return req;
    auto parsed = core::parse_json_text(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    json& value = *parsed;
    if (!value.is_object()) return std::unexpected(std::string("the body must be a JSON object"));
    // Must come after the parse and the object check, as the scan reports only repeats and returns
    // nothing for text it cannot read.
    if (auto repeated = repeated_sort_member(body)) return std::unexpected(std::move(*repeated));
    auto page = unsigned_member(value, "page");
    if (!page) return std::unexpected(page.error());
    auto page_size = unsigned_member(value, "page_size");
    if (!page_size) return std::unexpected(page_size.error());
    auto q = text_member(value, "q");
    if (!q) return std::unexpected(q.error());
    if (*q && (*q)->size() > records::kMaxSearchBytes)
        return std::unexpected(fmt::format("`q` is longer than {} bytes", records::kMaxSearchBytes));
    req.list.page = *page;
    req.list.page_size = *page_size;
    req.list.q = std::move(*q);
    if (auto it = value.find("sort"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(std::string("`sort` must be an object"));
        auto field = text_member(*it, "field");
        if (!field) return std::unexpected(field.error());
        // Only an absent or null `field` is refused; empty text passes this check.
        if (!*field) return std::unexpected(std::string("`sort` is missing the field `field`"));
        auto dir = text_member(*it, "dir");
        if (!dir) return std::unexpected(dir.error());
        // `dir` is passed on as sent, with no check of its words here.
        req.list.sort = records::ListSort{std::move(**field), dir->value_or("")};
    }
    if (auto it = value.find("export"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("`export` must be true or false"));
        req.list.export_rows = it->get<bool>();
    }
    // Filters of another type are ignored without an error, unlike `sort` and `export`.
    if (auto it = value.find("filters"); it != value.end() && it->is_object()) req.list.filters = std::move(*it);
    if (auto it = value.find("input"); it != value.end() && !it->is_null()) req.input = std::move(*it);
    return req;
}

PageWindow page_window(const records::AppListRequest& request) {
    if (request.export_rows) return PageWindow{kMaxExportRows, 0};
    // A size of 0 becomes 1 and 5000 becomes 1000. The lower bound also keeps the division below
    // from dividing by zero.
    const std::uint64_t limit = std::clamp<std::uint64_t>(request.page_size.value_or(kDefaultListPageSize), 1,
                                                          kMaxListPageSize);
    const std::uint64_t page = request.page.value_or(0);
    // Held to the signed range the stores take: a page past it is empty,
    // never a product that wraps back to the first rows.
    constexpr auto kLastOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Must come before `page - 1`, which would wrap to the highest unsigned value for page 0.
    if (page == 0) return PageWindow{limit, 0};
    // Compares by division so that a product too large is never computed. Page 3 with limit 10
    // gives 2 * 10 = 20.
    const std::uint64_t offset = page - 1 > kLastOffset / limit ? kLastOffset : limit * (page - 1);
    return PageWindow{limit, offset};
}

json data_reply(DataPage page, const records::AppListRequest& request) {
    const PageWindow window = page_window(request);
    // Starts as an array, so a page without rows is sent as `[]` and not as null.
    json rows = json::array();
    for (auto& row : page.rows) rows.push_back(std::move(row));
    // An absent page and page 0 are both reported as 1, matching the offset of 0 they get. A page
    // too far out is reported as sent, though its offset was held back.
    const std::uint64_t number = request.export_rows ? 1 : std::max<std::uint64_t>(request.page.value_or(1), 1);
    return json{{"meta", page.meta ? std::move(*page.meta) : json(nullptr)},
                {"page", number},
                {"page_size", window.limit},
                {"record", page.record ? std::move(*page.record) : json(nullptr)},
                {"rows", std::move(rows)},
                {"total", page.total}};
}

}  // namespace kelm::apps::runtime
