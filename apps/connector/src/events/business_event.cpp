// The envelope's JSON form, its rules, the id generator and the envelope
// schema; the record reader and writer are compiled once here.
#include "events/business_event.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"

namespace kelm::events {

namespace {

// Counted in characters, not bytes. The error text in validate_event_envelope and `maxLength` in
// event_envelope_schema repeat the number, so the three change together.
constexpr std::size_t kMaxEventIdChars = 256;

// Unicode scalar values of well-formed UTF-8: every byte that does not
// continue a sequence starts one.
std::size_t count_chars(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: for C3 A4, C3 masks to C0 and
    // counts, A4 masks to 80 and does not, which gives one character.
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0U) != 0x80U) ++n;
    return n;
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `got` until all 16 are filled.
void fill_random(std::array<std::uint8_t, 16>& bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No usable random source: an id that might repeat would silently
            // merge two events in the history, so stop here instead.
            throw std::runtime_error("the operating system's random source is unavailable");
        }
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The key order comes from nlohmann::json, which keeps object keys sorted, not from the order of
// the assignments. Nothing is validated here.
nlohmann::json BusinessEvent::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["event_id"] = event_id;
    out["type"] = type;
    out["source"] = source;
    out["occurred_at"] = core::format_rfc3339_millis(occurred_at);
    if (subject) out["subject"] = *subject;
    if (correlation_id) out["correlation_id"] = *correlation_id;
    out["data"] = data;
    return out;
}

Result<BusinessEvent> read_business_event(const nlohmann::json& value) {
    return core::read_json_value<BusinessEvent>(value);
}

// `occurred_at` is not checked here: read_event_time bounds it for envelopes that are read, and
// code that builds an event itself can ask envelope_can_hold.
Result<void> validate_event_envelope(const BusinessEvent& event) {
    if (core::is_blank(event.event_id) || count_chars(event.event_id) > kMaxEventIdChars)
        return fail("`event_id` must be 1-256 characters");
    if (!pipeline::model::check_dotted_name(event.type))
        return fail(fmt::format(
            "`type` '{}' is not an event type name like `payment.confirmed` (lower-case words joined by dots)",
            event.type));
    if (core::is_blank(event.source)) return fail("`source` must not be empty");
    // A default-constructed JSON value is null, so an event whose `data` was never set fails here.
    if (!event.data.is_object()) return fail("`data` must be a JSON object");
    return {};
}

std::string new_event_id() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b);
    // Sets the version and variant bits a UUID needs and leaves the other 122 random: FF in byte 6
    // becomes 4F, and FF in byte 8 becomes BF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0FU) | 0x40U);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3FU) | 0x80U);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12, which makes 36
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4U]);
        out.push_back(kHex[b[i] & 0x0FU]);
    }
    return out;
}

// States the rules of validate_event_envelope for outside readers, so a change to one belongs in
// both. Extra keys are not forbidden, matching the reader, which ignores them.
nlohmann::json event_envelope_schema() {
    auto prop = [](nlohmann::json keywords, const char* description) {
        keywords["description"] = description;
        return keywords;
    };
    nlohmann::json properties = {
        {"event_id", prop({{"type", "string"}, {"minLength", 1}, {"maxLength", 256}},
                          "Unique id of the event (UUID unless derived from the record).")},
        {"type", prop({{"type", "string"}, {"pattern", "^[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)+$"}},
                      "Catalogue event type, e.g. payment.confirmed.")},
        {"source", prop({{"type", "string"}, {"minLength", 1}}, "Producing system or flow, e.g. webhook:doku.")},
        {"occurred_at",
         prop({{"type", "string"}, {"format", "date-time"}}, "When the event happened in the business.")},
        {"subject", prop({{"type", "string"}}, "Id of the business object the event is about.")},
        {"correlation_id", prop({{"type", "string"}}, "Links the events of one business process.")},
        {"data", prop({{"type", "object"}}, "The business object; its schema is the catalogue schema of `type`.")},
    };
    return {
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"title", "BusinessEvent"},
        {"type", "object"},
        {"required", nlohmann::json::array({"event_id", "type", "source", "occurred_at", "data"})},
        {"properties", std::move(properties)},
    };
}

// For the steps `lines`, every item, `sku` the text grows from "lines" to "lines[]" to
// "lines[].sku". A path that starts with an item step begins with "[]".
std::string join_field_path(const FieldPath& path) {
    std::string out;
    for (const auto& step : path) {
        if (step.every_item) {
            out += "[]";
            continue;
        }
        if (!out.empty()) out.push_back('.');
        out += step.member;
    }
    return out;
}

bool envelope_can_hold(const core::Instant& t) {
    constexpr std::int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
    // The fraction of a second need not be checked: writing cuts it off at milliseconds and never
    // rounds up, so the last second of 9999 cannot spill into the next year.
    return t.seconds >= kFirstSecond && t.seconds <= kLastSecond;
}

Result<core::Instant> read_event_time(core::ValueSource& src) {
    auto text = src.read_string("an RFC 3339 date-time");
    if (!text) return fail(std::move(text.error()));
    auto t = core::parse_rfc3339_strict(*text);
    if (!t) return fail(src.error(t.error().message));
    // The check has to follow the conversion to UTC: 9999-12-31T23:59:59-01:00 has a valid year as
    // written but lands 3600 seconds past the last one allowed.
    if (!envelope_can_hold(*t)) return fail(src.error("a time outside the years 0000 to 9999 in UTC"));
    return *t;
}

// Uses the same format as BusinessEvent::to_json, so both ways of writing an envelope give the
// same time text.
void write_event_time(core::JsonWriter& w, const core::Instant& t) {
    w.string(core::format_rfc3339_millis(t));
}

}  // namespace kelm::events

namespace kelm::core {

// These match the `extern template` lines in the header, which keep other sources from
// instantiating the pair themselves; without them those sources would not link.
template Result<events::BusinessEvent> read_value<events::BusinessEvent>(ValueSource&, NullPolicy);
template void write_value<events::BusinessEvent>(JsonWriter&, const events::BusinessEvent&);

}  // namespace kelm::core
