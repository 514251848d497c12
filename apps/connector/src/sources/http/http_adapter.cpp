/*
 * Polls HTTP endpoints and turns their answers into machine records. poll_sources decides which
 * sources are due, by parsed cron times on the UTC clock or by an interval on the monotonic clock,
 * and hands those to fetch, which sends the request through fetch_value and updates the source's
 * state. descriptor and device_descriptors read that same state, so an error shows there even when
 * no record was emitted for it. start recomputes the cron times, so it belongs before the first
 * poll.
 */
#include "sources/http/http_adapter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/http_syntax.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::sources::http {

namespace {

// An empty value passes. DEL (127) and bytes from 128 up fail, so text that passes is plain ASCII
// and therefore valid UTF-8 for a JSON string.
bool tab_or_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    });
}

core::Instant instant_of(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    core::Instant out;
    out.seconds = ns / 1'000'000'000;
    out.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    // Division truncates toward zero, so a fractional time before 1970 leaves a negative
    // remainder. Borrowing one second keeps nanos within 0 to 999'999'999: -1'500'000'000 ns
    // splits into -1 and -500'000'000, then becomes -2 s and 500'000'000 ns.
    if (ns < 0 && out.nanos != 0) {
        out.seconds -= 1;
        out.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000 + 1'000'000'000);
    }
    return out;
}

// The response value, or the error text of a failed fetch.
Result<nlohmann::json> fetch_value(const net::HttpClient& client, const HttpSource& source) {
    const std::string method = source.method ? core::ascii_upper(*source.method) : std::string("GET");
    // A method given as an empty string fails here; only an absent one falls back to GET. The
    // error quotes the configured spelling, not the upper-cased one.
    if (method.empty() || !core::is_valid_header_name(method))
        return fail(fmt::format("invalid HTTP method '{}'", source.method.value_or("")));
    net::HttpRequest request;
    request.method = method;
    request.url = source.url;
    // HEAD reads no body, so a large resource's announced length is no
    // reason to refuse it.
    if (method != "HEAD") request.max_body_bytes = kMaxResponseBytes;
    bool has_content_type = false;
    if (source.headers) {
        for (const auto& [name, value] : *source.headers) {
            // The name matches in any letter case, so a configured type is never joined by the
            // JSON default below.
            has_content_type = has_content_type || core::eq_ignore_ascii_case(name, "content-type");
            request.headers.emplace_back(name, value);
        }
    }
    if (source.body) {
        request.body = *source.body;
        if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
    }
    const auto outcome = client.send(request);
    // The status is judged before the body: a refusal that announces a
    // large body is still a refusal.
    const int status_seen = outcome.status_before_failure;
    if (!outcome.response && status_seen != 0 && (status_seen < 200 || status_seen > 299))
        return fail(fmt::format("HTTP {}", net::status_text(status_seen)));
    if (outcome.body_too_large) return fail(fmt::format("response exceeds {} bytes", kMaxResponseBytes));
    if (!outcome.response) {
        // Tested before the status, so a timeout while the body arrives is reported as a timeout
        // too. The 10s is fixed text and has to be kept equal to request_timeout in
        // build_http_poll_client.
        if (outcome.failure == net::TransportFailure::timed_out) return fail("timed out after 10s");
        // A status arrived, so the request was sent: the body failed.
        if (status_seen != 0) return fail(fmt::format("body read failed: {}", outcome.detail));
        return fail(fmt::format("request failed: {}", outcome.detail));
    }
    const auto& response = *outcome.response;
    if (response.status < 200 || response.status > 299)
        return fail(fmt::format("HTTP {}", net::status_text(response.status)));
    if (method == "HEAD") {
        nlohmann::json headers = nlohmann::json::object();
        // Lower-casing gives repeated headers one key, and the last value wins.
        for (auto& [name, value] : response_header_pairs(response.headers)) headers[core::ascii_lower(name)] = value;
        return nlohmann::json{{"headers", std::move(headers)}, {"status", response.status}};
    }
    bool is_json = false;
    // With several Content-Type headers the last one decides. The substring test also takes types
    // such as application/problem+json, and it is case-sensitive.
    for (const auto& [name, value] : response.headers)
        if (core::eq_ignore_ascii_case(name, "content-type"))
            is_json = tab_or_visible_ascii(value) && value.find("json") != std::string::npos;
    // nlohmann throws by default when it dumps a string holding invalid UTF-8, hence the lossy
    // conversion before the text is stored.
    if (!is_json) return nlohmann::json(core::utf8_lossy(response.body));
    auto value = core::parse_json_text(response.body);
    if (!value) return fail(fmt::format("json decode failed: {}", value.error().message));
    return std::move(*value);
}

}  // namespace

Result<net::HttpClientRef> build_http_poll_client(std::function<bool(const sockaddr*, socklen_t)> accept_peer) {
    auto options = net::client_builder();
    options.accept_peer = std::move(accept_peer);
    options.request_timeout = std::chrono::seconds(10);
    options.connect_timeout = std::chrono::seconds(10);
    // A redirect could lead to an address the source was never checked
    // for; a 3xx answer is a failed fetch instead.
    options.follow_redirects = false;
    return net::HttpClient::build(std::move(options));
}

// Order and repeated names are kept here; the HEAD branch of fetch_value does the merging.
std::vector<std::pair<std::string, nlohmann::json>> response_header_pairs(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& [name, value] : headers)
        if (tab_or_visible_ascii(value)) out.emplace_back(name, nlohmann::json(value));
    return out;
}

namespace {

// What a source whose schedule never fires (again) shows, rather than
// staying silent for ever.
std::string no_upcoming_fire(const HttpSourceState& s) {
    return fmt::format("{}: cron '{}' has no upcoming fire time", s.source.id, s.source.schedule.value_or(""));
}

}  // namespace

HttpSourceState::HttpSourceState(HttpSource s, std::chrono::system_clock::time_point now) : source(std::move(s)) {
    if (source.schedule) {
        // The parsed schedule is set only on success, while source.schedule keeps the text either
        // way. Timing decisions look at the parsed one, so bad text acts like no schedule.
        if (auto parsed = scheduler::CronExpr::parse(*source.schedule)) {
            schedule = std::move(*parsed);
            next_fire = schedule->next_after(now);
            if (!next_fire) last_error = no_upcoming_fire(*this);
        }
    }
}

// The clock is held by reference and must outlive the adapter. An empty utc falls back to the
// system clock.
HttpAdapter::HttpAdapter(std::string name, std::vector<HttpSource> sources, net::HttpClientRef client,
                         const MonotonicClock& clock, UtcClock utc)
    : name_(std::move(name)),
      client_(std::move(client)),
      clock_(clock),
      utc_(utc ? std::move(utc) : UtcClock([] { return std::chrono::system_clock::now(); })) {
    const auto now = utc_();
    for (auto& s : sources) sources_.emplace_back(std::move(s), now);
}

Result<void> HttpAdapter::start() {
    core::module_logger("kelm_loom::adapters::http")->info("HTTP adapter started with {} sources", sources_.size());
    // The first fire is the first after the start: a standby's adapter is
    // built at its start-up and started at its promotion, maybe days later,
    // and a fire from then would fetch at once what the leader fetched.
    const auto now = utc_();
    for (auto& s : sources_) {
        if (!s.schedule) continue;
        // Replaces the fire time computed by the constructor. If none is left, poll_sources later
        // puts the message on the source.
        s.next_fire = s.schedule->next_after(now);
        if (!s.next_fire) core::module_logger("kelm_loom::adapters::http")->warn("{}", no_upcoming_fire(s));
    }
    return {};
}

Result<void> HttpAdapter::stop() {
    // Only the connection flag changes: counters, errors and fire times stay, and a later
    // successful fetch sets the flag again.
    for (auto& s : sources_) s.connected = false;
    core::module_logger("kelm_loom::adapters::http")->info("HTTP adapter stopped");
    return {};
}

// With force, every source is fetched whatever its timing, and a scheduled one still moves on to
// its next fire time.
Records HttpAdapter::poll_sources(bool force) {
    Records out;
    for (auto& s : sources_) {
        if (!force) {
            bool due = false;
            if (s.next_fire) {
                // Fires missed between two polls collapse into one fetch, because fetch computes
                // the next fire from the current time.
                due = utc_() >= *s.next_fire;
            } else if (!s.schedule) {
                const auto now = clock_.now();
                // A source never polled is due at once. Afterwards an interval of 1000 ms is due
                // when exactly 1000 ms have passed.
                due = !s.last_poll || now - *s.last_poll >= core::steady_span(s.source.interval_ms);
            } else if (!s.last_error) {
                // Such a source does not fall back to its interval. An earlier fetch error is left
                // in place, and a forced fetch that succeeds clears the message until the next
                // poll restores it.
                s.last_error = no_upcoming_fire(s);
            }
            if (!due) continue;
        }
        if (auto record = fetch(s)) out.push_back(std::move(*record));
    }
    return out;
}

std::optional<core::CanonicalMachineData> HttpAdapter::fetch(HttpSourceState& s) {
    // Both timers move before the request goes out, so a failed fetch also waits for its next turn
    // and intervals run from start to start.
    s.last_poll = clock_.now();
    if (s.schedule) s.next_fire = s.schedule->next_after(utc_());
    auto value = client_ ? fetch_value(*client_, s.source) : Result<nlohmann::json>(fail("request failed: no client"));
    if (!value) {
        const std::string message = fmt::format("{} fetch failed: {}", s.source.id, value.error().message);
        core::module_logger("kelm_loom::adapters::http")->warn("{}", message);
        s.last_error = message;
        s.connected = false;
        // Held at the maximum, since wrapping to 0 would silence the next failures of a source
        // long offline.
        if (s.failures < UINT32_MAX) ++s.failures;
        const std::uint32_t threshold = s.schedule ? 1 : 3;
        // An interval source that once succeeded stays quiet for failures 1 and 2 and reports from
        // the 3rd on. A scheduled one has threshold 1 and a never successful one skips the count,
        // so both report every failure.
        if (s.has_succeeded && s.failures < threshold) return std::nullopt;
        return core::offline_record("http", s.source.id, s.source.name, message);
    }
    // Read after the response, so the record's timestamp and last_read share the moment the fetch
    // completed.
    const auto now = instant_of(utc_());
    s.connected = true;
    s.has_succeeded = true;
    s.failures = 0;
    s.last_error.reset();
    s.last_read = core::format_rfc3339(now);
    ++s.data_points;
    ++data_points_;
    last_read_ = s.last_read;
    core::CanonicalMachineData record;
    record.source = "http";
    record.machine.id = core::machine_id_or_unknown(s.source.id);
    record.machine.name = s.source.name;
    // Any successful fetch counts as running; the response content is not consulted.
    record.status.state = core::RunState::running;
    record.metadata["raw"] = std::move(*value);
    record.quality = core::DataQuality::good;
    record.timestamp = now;
    return record;
}

AdapterDescriptor HttpAdapter::descriptor() const {
    AdapterDescriptor out;
    out.source = "http";
    out.id = name_;
    out.last_read = last_read_;
    out.data_points = data_points_;
    for (const auto& s : sources_) {
        out.connected = out.connected || s.connected;
        // The first source in configured order with an error supplies it, so the adapter can be
        // connected through one source and still show another's error.
        if (!out.last_error && s.last_error) out.last_error = s.last_error;
    }
    return out;
}

std::vector<DeviceDescriptor> HttpAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    for (const auto& s : sources_)
        out.push_back(DeviceDescriptor{"http", s.source.id, s.connected, s.last_read, s.last_error, s.data_points});
    return out;
}

std::optional<std::string> HttpAdapter::schedule() const {
    // A schedule that did not parse is not offered: the slot would wait for
    // fire times that never come, where the source polls on its interval.
    if (sources_.empty() || !sources_.front().schedule) return std::nullopt;
    // Texts are compared, not fire times, so two spellings of the same times count as different.
    // Equal text also means the others parsed just as the first did.
    for (const auto& s : sources_)
        if (s.source.schedule != sources_.front().source.schedule) return std::nullopt;
    return sources_.front().source.schedule;
}

}  // namespace kelm::sources::http
