// Requests to the agents and the resynchronisation rule: a sample continues
// only while the agent keeps its instance; anything else starts over with
// `current` in the same poll.
#include "sources/mtconnect/mtconnect_adapter.hpp"

#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "net/http_client.hpp"

namespace kelm::sources::mtconnect {
namespace {

// Log lines of this file go to this one target, the adapter's as well as those of the single
// device polls.
constexpr const char* kLogTarget = "kelm_loom::adapters::mtconnect";

// Agents are read as they answer: a redirect is an answer of its own, not
// followed. One client serves every device; each request sets its time-out.
Result<net::HttpClientRef> agent_client() {
    // The static is built once, on the first call, and the language makes that safe when several
    // poll threads arrive together. The Result is kept as it is, so a failed build is returned to
    // later callers too and is not tried again.
    static const Result<net::HttpClientRef> client = [] {
        net::HttpClientOptions options = net::client_builder();
        options.follow_redirects = false;
        return net::HttpClient::build(std::move(options));
    }();
    return client;
}

bool is_success(int status) {
    // With redirects not followed, a 302 arrives here and counts as a failure, just as a 404 does.
    return status >= 200 && status <= 299;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes, and "Mill 1" becomes
// "Mill%201". A '/' in a name is escaped as well, which keeps the name one path segment. The loop
// reads unsigned bytes because a negative char would not format as two hex digits.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Marks the device offline and builds its one record. The instance, the next sequence, `last_read`
// and `data_points` stay as they are; dropping the stream position is left to the resync in
// poll_device.
Records offline(MtConnectDeviceState& state, const std::string& message) {
    core::module_logger(kLogTarget)->warn("MTConnect {}: {}", state.id, message);
    state.online = false;
    state.last_error = message;
    return Records{core::offline_record("mtconnect", state.id, state.name, message)};
}

}  // namespace

Result<std::string> mtconnect_endpoint_url(std::string_view agent_url, const std::optional<std::string>& device_name,
                                           std::string_view path) {
    std::string_view base = agent_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.starts_with("http://") && !base.starts_with("https://"))
        return fail(fmt::format("MTConnect agent_url must start with http:// or https:// (got '{}')", agent_url));
    if (!device_name) return fmt::format("{}/{}", base, path);
    // The device name is escaped but the path is not: it may carry a query such as
    // "sample?from=11&count=1000", whose '?' and '&' must survive.
    return fmt::format("{}/{}/{}", base, percent_encode(*device_name), path);
}

Result<nlohmann::json> fetch_agent_json(const std::string& url, std::uint32_t timeout_ms) {
    const std::chrono::milliseconds limit(timeout_ms == 0 ? 1 : timeout_ms);
    auto client = agent_client();
    if (!client) return fail("request failed: cannot create a request");
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.max_body_bytes = kMaxAgentBody;
    request.timeout = limit;
    net::HttpOutcome outcome = (*client)->send(request);
    // The status decides before the body's size or a broken transfer.
    const int status = outcome.response ? outcome.response->status : outcome.status_before_failure;
    // Zero means the request ended before a status came; it passes on to the transport checks
    // below.
    if (status != 0 && !is_success(status))
        return fail(fmt::format("MTConnect agent returned HTTP {}", net::status_text(status)));
    // Tested before the missing response, so that an oversized body is reported with the cap and
    // not as a failed read.
    if (outcome.body_too_large) return fail(fmt::format("response exceeds {} bytes", kMaxAgentBody));
    if (!outcome.response) {
        if (outcome.failure == net::TransportFailure::timed_out)
            return fail(fmt::format("request timed out after {}", duration_text(limit)));
        const std::string& detail = outcome.error_text.empty() ? outcome.detail : outcome.error_text;
        // Without a status the request itself failed; with one, which must be 2xx by now, the
        // transfer broke inside the body.
        if (status == 0) return fail(fmt::format("request failed: {}", detail));
        return fail(fmt::format("body read failed: {}", detail));
    }
    // JSON of whatever shape passes, even a bare string; whether it holds streams is decided by
    // read_streams_document.
    auto doc = core::parse_json_text(outcome.response->body);
    if (!doc)
        return fail(
            fmt::format("MTConnect agent did not return JSON ({}); ensure the agent serves JSON (Accept: "
                        "application/json or ?format=json)",
                        doc.error().message));
    return std::move(*doc);
}

MtConnectAdapter::MtConnectAdapter(const std::vector<MtConnectDevice>& devices) {
    // One state per device in configured order, which the records and descriptors follow. The
    // vector is not resized later, so poll can hand out references to its elements.
    devices_.reserve(devices.size());
    for (const auto& d : devices) devices_.push_back(MtConnectDeviceState::create(d));
}

Result<void> MtConnectAdapter::start() {
    core::module_logger(kLogTarget)->info("MTConnect adapter '{}' starting: {} device(s)", name(), devices_.size());
    return {};
}

Result<void> MtConnectAdapter::stop() {
    // The stream position is kept, so a poll after a stop continues with `sample`.
    for (auto& d : devices_) d.online = false;
    core::module_logger(kLogTarget)->info("MTConnect adapter '{}' stopped", name());
    return {};
}

// Touches no state but the one passed in, which lets poll run it for several devices at once.
// `read` stays empty until a document is accepted for reading, and empty is what leads to
// `current`. A sample that was accepted but could not be read leaves an error in `read`, so the
// device goes offline without asking for `current`.
Records MtConnectAdapter::poll_device(MtConnectDeviceState& state) {
    auto log = core::module_logger(kLogTarget);
    std::optional<Result<std::vector<core::CanonicalMachineData>>> read;
    // Both values go together. If the `current` that follows fails too, the next poll skips
    // `sample` and asks for `current` again.
    const auto resync = [&state] {
        state.instance_id.reset();
        state.next_sequence.reset();
    };
    if (state.instance_id && state.next_sequence) {
        auto url = mtconnect_endpoint_url(state.agent_url, state.device_name,
                                          fmt::format("sample?from={}&count={}", *state.next_sequence, kSampleCount));
        if (!url) return offline(state, url.error().message);
        auto doc = fetch_agent_json(*url, state.timeout_ms);
        if (!doc) {
            log->debug("MTConnect {}: /sample failed ({}); resync", state.id, doc.error().message);
            resync();
        } else if (mtconnect_header_u64(*doc, "instanceId") != state.instance_id) {
            // Sequence numbers count within one agent instance, so a document from another
            // instance is dropped before its cost is looked at.
            log->info("MTConnect {}: agent instanceId changed", state.id);
            resync();
        } else if (const auto cost = sample_cost(state, *doc, kMaxStreamObservations); cost.too_many) {
            log->warn("MTConnect {}: /sample holds more than {} observations; resync", state.id,
                      kMaxStreamObservations);
            resync();
        } else if (cost.numbered > kSampleCount) {
            // A sample may build a record per observation, each with every
            // metadata entry; an agent ignoring the count is read afresh.
            log->warn("MTConnect {}: /sample answered {} observations for count={}; resync", state.id, cost.numbered,
                      kSampleCount);
            resync();
        } else if (cost.records > kSampleCount || cost.entries > kMaxSampleEntries) {
            // Unnumbered changes, or entries that every record repeats, cost
            // as much: current builds one record instead.
            log->warn("MTConnect {}: /sample would build {} records of {} metadata entries in all; resync", state.id,
                      cost.records, cost.entries);
            // For example, 1000 records of 20001 entries make 20001000, over the limit of 1000000,
            // though the record count alone would pass.
            resync();
        } else if (cost.held_entries > kMaxStreamObservations) {
            // Samples of new data items would grow the map past what current
            // may hold, each poll's record carrying all of it.
            log->warn("MTConnect {}: /sample would hold {} data items, more than {}; resync", state.id,
                      cost.held_entries, kMaxStreamObservations);
            resync();
        } else if (cost.bytes > kMaxSampleBytes) {
            // A large value the map holds is copied into every record.
            log->warn("MTConnect {}: /sample would build {} records of {} bytes of metadata in all; resync", state.id,
                      cost.records, cost.bytes);
            resync();
        } else {
            read = read_streams_document(state, *doc, ReadMode::sample);
        }
    }
    // Reached on first contact and after every resync, within the same poll.
    if (!read) {
        auto url = mtconnect_endpoint_url(state.agent_url, state.device_name, "current");
        if (!url) return offline(state, url.error().message);
        auto doc = fetch_agent_json(*url, state.timeout_ms);
        if (!doc) return offline(state, doc.error().message);
        read = read_streams_document(state, *doc, ReadMode::current);
    }
    if (!*read) return offline(state, read->error().message);
    state.online = true;
    state.last_error.reset();
    state.last_read = core::format_rfc3339_offset(core::Instant::now());
    // Counting has to come before the return, which moves the records out. A device that answers
    // with bad quality is online yet adds nothing here.
    for (const auto& r : **read)
        if (r.quality != core::DataQuality::bad) ++state.data_points;
    return std::move(**read);
}

Result<Records> MtConnectAdapter::poll() {
    std::vector<std::future<Records>> running;
    running.reserve(devices_.size());
    // std::launch::async gives each device its own thread, so a slow agent does not hold up the
    // requests to the others. The captured reference stays valid because the loop below waits for
    // every future.
    for (auto& d : devices_) running.push_back(std::async(std::launch::async, [&d] { return poll_device(d); }));
    Records out;
    for (auto& f : running) {
        // Futures are taken in device order, whichever finishes first, so the records come out in
        // configured order.
        auto records = f.get();
        std::move(records.begin(), records.end(), std::back_inserter(out));
    }
    // The threads are done by now, so the states can be read without a lock. Times are compared as
    // text, which follows time order while they share offset and width.
    for (const auto& d : devices_)
        if (d.last_read && (!last_read_ || *d.last_read > *last_read_)) last_read_ = d.last_read;
    return out;
}

// One connected device is enough to report the adapter as connected, and `last_error` comes from
// the first device in configured order that has one. Both can be set at once, when one agent
// answers and another does not.
AdapterDescriptor MtConnectAdapter::descriptor() const {
    AdapterDescriptor d;
    d.source = "mtconnect";
    d.id = name();
    d.last_read = last_read_;
    for (const auto& s : devices_) {
        d.connected = d.connected || s.online;
        if (!d.last_error && s.last_error) d.last_error = s.last_error;
        d.data_points += s.data_points;
    }
    return d;
}

// Reads fields that the poll threads write, so it belongs between polls, not during one.
std::vector<DeviceDescriptor> MtConnectAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    out.reserve(devices_.size());
    for (const auto& s : devices_) {
        out.push_back(DeviceDescriptor{.source = "mtconnect",
                                       .id = s.id,
                                       .connected = s.online,
                                       .last_read = s.last_read,
                                       .last_error = s.last_error,
                                       .data_points = s.data_points});
    }
    return out;
}

}  // namespace kelm::sources::mtconnect
