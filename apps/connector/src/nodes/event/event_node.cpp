/*
 * Wraps a record into a business event and sends it on in the same frame, or fails the step with
 * the reason. EventNode::process builds the event in an inner lambda that returns at the first
 * problem, so the tracing and the choice of outcome sit in one place after it. Each optional
 * template either supplies a field's text or leaves the field to its default. The frame's value is
 * replaced only once the event is complete, so templates are rendered from the record as it
 * arrived. A rendered time goes through read_occurred_at, which tries three notations in turn.
 */
#include "nodes/event/event_node.hpp"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "events/business_event.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::event {

namespace {

// The largest magnitude still read as seconds: 1700000000 is seconds, 1700000000000 is
// milliseconds. The limit lies in the year 2286; a millisecond value this small, from early 1970,
// would be taken for seconds.
constexpr std::int64_t kMaxUnixSeconds = 9'999'999'999;
using events::envelope_can_hold;

// Accepts ASCII digits only and refuses empty text, so callers need not think of signs or blanks.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "YYYY-MM-DD" of a real calendar day.
std::optional<core::Instant> read_date(std::string_view text) {
    // The length is tested first, which makes the fixed positions below valid.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    core::CivilDate date;
    unsigned month = 0, day = 0;
    // The results need no check: the parts are known to be digits, and two or four of them fit.
    std::from_chars(y.data(), y.data() + y.size(), date.year);
    std::from_chars(m.data(), m.data() + m.size(), month);
    std::from_chars(d.data(), d.data() + d.size(), day);
    date.month = month;
    date.day = day;
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // A day past the month's end comes back as another date.
    const auto days = core::days_from_civil(date);
    // 2023-02-30 turns into the day number of 2023-03-02, which differs from what was written and
    // is refused.
    if (core::civil_from_days(days) != date) return std::nullopt;
    return core::Instant{days * 86'400, 0};
}

// A single leading minus is allowed; a plus sign, a fraction or a lone minus is not.
std::optional<core::Instant> read_unix_time(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!all_digits(negative ? text.substr(1) : text)) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Reached by numbers too large for 64 bits, which are refused and not clamped.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (n >= -kMaxUnixSeconds && n <= kMaxUnixSeconds) return core::Instant{n, 0};
    // Milliseconds, split towards the earlier second.
    std::int64_t seconds = n / 1000;
    // Division truncates towards zero, so a negative remainder has to be moved up: -10000000001
    // gives -10000000 and -1, which become -10000001 seconds and 999 milliseconds. The fraction is
    // unsigned and could not hold the -1.
    std::int64_t millis = n % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    return core::Instant{seconds, static_cast<std::uint32_t>(millis) * 1'000'000U};
}

// The doubled braces print as single ones: field source and path outlet give "`source`:
// `${outlet}` is missing or not a scalar in the record".
std::string render_miss(std::string_view field, std::string_view path) {
    return fmt::format("`{}`: `${{{}}}` is missing or not a scalar in the record", field, path);
}

}  // namespace

// The order matters little for well-formed input, but a date needs its dashes: 20240131 is read as
// unix seconds and lands in 1970.
Result<core::Instant> read_occurred_at(std::string_view rendered) {
    const auto text = core::trim_unicode(rendered);
    std::optional<core::Instant> t;
    if (auto parsed = core::parse_rfc3339_strict(text)) t = *parsed;
    if (!t) t = read_date(text);
    if (!t) t = read_unix_time(text);
    // The envelope's time is read back with a four-digit year; a later or
    // earlier one (milliseconds, or an offset across a year's edge) would
    // leave the node as an event no reader accepts.
    if (t && envelope_can_hold(*t)) return *t;
    // Quotes the text as rendered, before trimming, so stray blanks can be seen. A time that was
    // readable but outside the envelope's range ends here too.
    return fail(
        fmt::format("`occurred_at`: '{}' is not an RFC 3339 timestamp, a date (YYYY-MM-DD) or a unix time", rendered));
}

boost::asio::awaitable<records::NodeOutcome> EventNode::process(records::Frame frame, records::StepContext&) const {
    auto built = [&]() -> Result<events::BusinessEvent> {
        const nlohmann::json& record = frame.value.get();
        if (!record.is_object()) return fail("event node needs a JSON object record");
        if (events::is_event_envelope(record))
            return fail("the record already is a business-event envelope: remove this node, or wrap an earlier record");

        events::BusinessEvent e;
        if (data_from_) {
            const nlohmann::json* at = values::value_at_path(record, *data_from_);
            if (at == nullptr) return fail(fmt::format("`data_from`: '{}' is missing in the record", *data_from_));
            if (!at->is_object()) return fail(fmt::format("`data_from`: '{}' is not an object", *data_from_));
            // The chosen object is copied whole; without_underscore_keys is applied only when the
            // record itself becomes the data.
            e.data = *at;
        } else {
            e.data = values::without_underscore_keys(record);
        }

        // Has three answers: no value when the setting is absent, an error when a placeholder
        // cannot be filled, or the text. Callers use the default only for the first, so a failed
        // placeholder never turns into a default quietly.
        auto render = [&](const std::optional<Template>& t,
                          std::string_view field) -> std::optional<Result<std::string>> {
            if (!t) return std::nullopt;
            auto text = t->render(record);
            if (!text) return Result<std::string>(fail(render_miss(field, text.error().path)));
            return Result<std::string>(std::move(*text));
        };

        if (auto text = render(templates_.occurred_at, "occurred_at")) {
            if (!*text) return fail(std::move(text->error()));
            auto t = read_occurred_at(**text);
            if (!t) return fail(std::move(t.error()));
            e.occurred_at = *t;
        } else {
            // A machine record's own time, which its reader takes past the
            // years an envelope can be written with: refused here, not at
            // the sink that reads the envelope back.
            if (!envelope_can_hold(frame.ts))
                return fail(fmt::format("`occurred_at`: the record's time ({} s since 1970) is outside the years 0000 "
                                        "to 9999; set `occurred_at` from the record",
                                        frame.ts.seconds));
            e.occurred_at = frame.ts;
        }
        if (auto text = render(templates_.event_id, "event_id")) {
            if (!*text) return fail(std::move(text->error()));
            e.event_id = std::move(**text);
        } else {
            // This id owes nothing to the record, so a record processed again cannot be matched to
            // its earlier event by id. A template on event_id makes that possible.
            e.event_id = events::new_event_id();
        }
        e.type = event_type_;
        if (auto text = render(templates_.source, "source")) {
            if (!*text) return fail(std::move(text->error()));
            e.source = std::move(**text);
        } else {
            // For example, source "press" and machine "m1" give "press:m1".
            e.source = fmt::format("{}:{}", frame.source, frame.machine_id);
        }
        // Unlike the fields above, subject and correlation_id have no default and stay unset
        // without a template.
        if (auto text = render(templates_.subject, "subject")) {
            if (!*text) return fail(std::move(text->error()));
            e.subject = std::move(**text);
        }
        if (auto text = render(templates_.correlation_id, "correlation_id")) {
            if (!*text) return fail(std::move(text->error()));
            e.correlation_id = std::move(**text);
        }
        // Comes last because rendered texts are known only now; the settings check saw just the
        // templates.
        if (auto ok = events::validate_event_envelope(e); !ok) return fail(std::move(ok.error()));
        return e;
    }();

    if (!built) {
        std::string message = std::move(built.error().message);
        // Called before the frame's trace is moved into the outcome. The message is needed twice,
        // so it is moved only in the line after.
        records::trace_node_step(frame, id_, "event", "out", model::TraceStatus::Fail, message);
        co_return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    }
    std::string note = fmt::format("{} {}", built->type, built->event_id);
    frame.value.set(built->to_json());
    records::trace_node_step(frame, id_, "event", "out", model::TraceStatus::Ok, std::move(note));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::event
