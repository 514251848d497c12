// Reading a device: connect with back-off, read the tags one after another,
// convert, map and build the record; a failed read is an offline record.
#include "sources/ethernetip/ethernetip_adapter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "sources/reconnect_backoff.hpp"

namespace kelm::sources::ethernetip {
namespace {

constexpr const char* kLogTarget = "kelm_loom::adapters::ethernetip";

// The device's time-out from now; a time-out of centuries is "never".
SteadyTime enip_deadline(const EthernetIpDeviceState& state) {
    return core::steady_after(std::chrono::duration_cast<std::chrono::milliseconds>(state.timeout));
}

// Returns the first problem found, or nullopt for a usable device. Aliases must differ because
// they are the keys of record.metadata, where a second one would overwrite the first; they are
// compared untrimmed. One unparsable tag name here disables the whole device, since read_device
// stops at config_error.
std::optional<std::string> first_config_error(const EthernetIpDevice& d) {
    if (core::trim_unicode(d.host).empty()) return "host is required";
    if (d.port == 0) return "port must be non-zero";
    if (d.timeout_ms && *d.timeout_ms == 0) return "timeout_ms must be non-zero";
    if (d.tags.empty()) return "no tags configured";
    std::set<std::string> aliases;
    for (const auto& tag : d.tags) {
        if (core::trim_unicode(tag.alias).empty()) return fmt::format("tag '{}' has an empty alias", tag.name);
        if (!aliases.insert(tag.alias).second) return fmt::format("duplicate tag alias '{}'", tag.alias);
        if (auto path = cip::parse_tag_path(tag.name); !path)
            return fmt::format("invalid tag name '{}': {}", tag.name, path.error().message);
    }
    return std::nullopt;
}

// Needs at least sizeof(T) bytes in data; the caller checks that, as copy_n does not. The bytes
// are put in host order before the memcpy, so 2c 01 read as int16 gives 300 on either kind of
// machine.
template <class T>
T load_le(const cip::Bytes& data) {
    std::array<std::uint8_t, sizeof(T)> raw{};
    std::copy_n(data.begin(), sizeof(T), raw.begin());
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw.begin(), raw.end());
    T out;
    std::memcpy(&out, raw.data(), sizeof(T));
    return out;
}

// The least number of bytes a value must bring; extra bytes are ignored by the conversion. The 0
// for a structure is never used as a width, because convert_plc_value refuses structures first.
std::size_t bytes_needed(cip::PlcValueType type) {
    using enum cip::PlcValueType;
    switch (type) {
        case boolean:
        case sint: return 1;
        case int16: return 2;
        case dint:
        case real:
        case dword: return 4;
        case lint: return 8;
        case structure: return 0;
    }
    return 0;
}

}  // namespace

EthernetIpDeviceState EthernetIpDeviceState::create(EthernetIpDevice device) {
    EthernetIpDeviceState s;
    // Everything derived from device has to be taken before the move below empties it. A bad
    // configuration does not stop creation: the device is kept and reports its error at each due
    // poll.
    s.config_error = first_config_error(device);
    s.timeout = core::steady_span(device.timeout_ms.value_or(5000));
    s.interval = core::steady_span(device.interval_ms);
    s.device = std::move(device);
    return s;
}

// Builds the "host:port" text for the client. "::1" with port 44818 becomes "[::1]:44818", the
// brackets keeping the address apart from the port, and "plc" becomes "plc:44818". A zone is cut
// only for the check and stays in the result.
std::string enip_address(std::string_view host, std::uint16_t port) {
    const std::string trimmed(core::trim_unicode(host));
    // A zone ("fe80::1%eth0") is not part of what inet_pton reads.
    const std::string bare = trimmed.substr(0, trimmed.find('%'));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return fmt::format("[{}]:{}", trimmed, port);
    if (trimmed.find(':') != std::string::npos) return trimmed;
    return fmt::format("{}:{}", trimmed, port);
}

Result<double> convert_plc_value(const cip::TagValue& value) {
    using enum cip::PlcValueType;
    if (value.type == structure)
        return fail(fmt::format("structured tag (handle 0x{:04x}) is not scalar", value.structure_handle));
    // This check must come before the switch, whose cases read data[0] or call load_le without
    // looking at the size.
    const std::size_t need = bytes_needed(value.type);
    if (value.data.size() < need)
        return fail(fmt::format("short value: need {} bytes, got {}", need, value.data.size()));
    switch (value.type) {
        case boolean: return value.data[0] != 0 ? 1.0 : 0.0;
        case sint: return static_cast<double>(static_cast<std::int8_t>(value.data[0]));
        case int16: return static_cast<double>(load_le<std::int16_t>(value.data));
        case dint: return static_cast<double>(load_le<std::int32_t>(value.data));
        // A double holds integers exactly up to 2^53, so a larger lint may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        case lint: return static_cast<double>(load_le<std::int64_t>(value.data));
        case real: return static_cast<double>(load_le<float>(value.data));
        // Unsigned, unlike dint: ff ff ff ff gives 4294967295 here and -1 there.
        case dword: return static_cast<double>(load_le<std::uint32_t>(value.data));
        case structure: break;
    }
    return fail("unsupported value");
}

// Takes the client out of the state before closing it, so the next read sees no client and
// connects anew. Without a client it does nothing.
void close_enip_client(EthernetIpDeviceState& state) {
    auto client = std::move(state.client);
    if (client) client->close(enip_deadline(state));
}

// The clock drives poll intervals and reconnect waits, with steady_clock standing in when none is
// given. Deadlines for connecting, reading and closing come from enip_deadline, which does not
// consult it.
EthernetIpAdapter::EthernetIpAdapter(std::string name, std::vector<EthernetIpDevice> devices, Clock clock,
                                     std::function<bool(const sockaddr*, socklen_t)> accept_peer)
    : name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      accept_peer_(std::move(accept_peer)) {
    devices_.reserve(devices.size());
    for (auto& d : devices) devices_.push_back(EthernetIpDeviceState::create(std::move(d)));
}

EthernetIpAdapter::~EthernetIpAdapter() = default;

// Opens no connection; a device is first contacted by the poll that reads it.
Result<void> EthernetIpAdapter::start() {
    core::module_logger(kLogTarget)->info("EtherNet/IP adapter started with {} devices", devices_.size());
    return {};
}

Result<void> EthernetIpAdapter::stop() {
    for (auto& d : devices_) {
        close_enip_client(d);
        d.connected = false;
    }
    core::module_logger(kLogTarget)->info("EtherNet/IP adapter stopped");
    return {};
}

// Reads the due devices one after another and adds one record for each, an offline one if the read
// failed. A slow device therefore delays those behind it.
Result<Records> EthernetIpAdapter::poll() {
    Records out;
    for (auto& d : devices_) {
        const auto now = clock_();
        // A device never polled is due at once. A clock that stepped back counts as no time
        // passed. With an interval of 1000 ms and a last poll at 5000, 5999 is too early and 6000
        // is due.
        const bool due =
            !d.last_poll || (now > *d.last_poll ? now - *d.last_poll : SteadyTime::duration::zero()) >= d.interval;
        if (!due) continue;
        // Set before the read and from the time it began, so intervals run from start to start and
        // a failed read waits its interval too.
        d.last_poll = now;
        out.push_back(read_device(d));
    }
    return out;
}

// The common exit for failed reads. The text kept in last_error is also what connect repeats while
// it waits to retry; last_read and data_points keep their values from earlier successes.
core::CanonicalMachineData EthernetIpAdapter::device_failed(EthernetIpDeviceState& state, const std::string& text) {
    core::module_logger(kLogTarget)->warn("{}", text);
    state.connected = false;
    state.last_error = text;
    return core::offline_record("ethernetip", state.device.id, state.device.name, text);
}

Result<void> EthernetIpAdapter::connect(EthernetIpDeviceState& state) {
    // During the wait no connection is tried, and the earlier failure text is returned so that the
    // offline records go on naming the real cause.
    const auto& id = state.device.id;
    if (state.retry_at && clock_() < *state.retry_at)
        return fail(state.last_error.value_or(fmt::format("Reconnect backoff for {}", id)));
    const std::string address = enip_address(state.device.host, state.device.port);
    auto client = cip::CipClient::connect(address, enip_deadline(state), net::system_host_lookup, accept_peer_);
    if (!client) {
        // Stops at the maximum, since wrapping to 0 would make a long-dead device look like one
        // that had not failed.
        if (state.failures < UINT32_MAX) ++state.failures;
        // The clock is read again after the attempt, so the wait is counted from the failure and
        // not shortened by the time the attempt took.
        state.retry_at = clock_() + reconnect_delay(state.failures);
        if (client.error().timed_out) return fail(fmt::format("EtherNet/IP connect timeout for {}", id));
        return fail(fmt::format("EtherNet/IP connect failed for {}: {}", id, client.error().text));
    }
    state.client = std::move(*client);
    state.failures = 0;
    state.retry_at.reset();
    return {};
}

core::CanonicalMachineData EthernetIpAdapter::read_device(EthernetIpDeviceState& state) {
    const auto& device = state.device;
    if (state.config_error)
        return device_failed(state,
                             fmt::format("Invalid EtherNet/IP config for {}: {}", device.id, *state.config_error));
    // A link that failed in an earlier read is reopened without back-off.
    if (state.client && !state.client->usable()) close_enip_client(state);
    if (!state.client) {
        if (auto connected = connect(state); !connected) return device_failed(state, connected.error().message);
    }

    core::CanonicalMachineData record;
    record.status.state = core::RunState::running;
    // Set only when a mapping really yields a state. A state tag that was read but gave none still
    // ends as unknown, while a device without a state tag keeps the running set above.
    bool state_read = false;
    const bool has_state_tag =
        std::any_of(device.tags.begin(), device.tags.end(), [](const auto& t) { return t.mapping == "state"; });
    std::vector<std::string> errors;
    // Set by a time-out alone. It ends the tag loop and drops the link, but values already read
    // still make a record.
    bool broken = false;
    std::size_t values = 0;

    for (const auto& tag : device.tags) {
        auto path = cip::parse_tag_path(tag.name);
        if (!path) {
            errors.push_back(fmt::format("invalid tag name '{}'", tag.name));
            continue;
        }
        // Each tag gets a fresh deadline, so the time-out limits one read and not the device: ten
        // slow tags at 5000 ms can take close to 50 seconds.
        auto reply = state.client->read_tag(*path, enip_deadline(state));
        if (!reply) {
            if (reply.error().timed_out) {
                errors.push_back(fmt::format("tag '{}': timeout", tag.name));
                broken = true;
                break;
            }
            errors.push_back(fmt::format("tag '{}': {}", tag.name, reply.error().text));
            continue;
        }
        auto number = convert_plc_value(*reply);
        if (!number) {
            errors.push_back(fmt::format("tag '{}': {}", tag.name, number.error().message));
            continue;
        }
        // JSON has no NaN or infinity, so such a real is stored as null. It still counts as a
        // value, and the device is not reported offline for it.
        record.metadata[tag.alias] = std::isfinite(*number) ? nlohmann::json(*number) : nlohmann::json(nullptr);
        ++values;
        if (tag.mapping) {
            const auto mapped = core::apply_mapped_value(
                *tag.mapping, *number, tag.alias,
                tag.axis_name ? std::optional<std::string_view>(*tag.axis_name) : std::nullopt);
            // With several tags mapped alike, the last state and the last spindle speed win, while
            // axes add up in tag order.
            if (mapped.state) {
                record.status.state = *mapped.state;
                state_read = true;
            }
            if (mapped.axis) record.axes.push_back(*mapped.axis);
            if (mapped.spindle_speed)
                record.spindle = core::TelemetrySpindle{.load = std::nullopt, .speed = *mapped.spindle_speed};
        }
    }
    // Every stored value and mapped field is good; only a missing state
    // stands apart from the record's quality.
    if (has_state_tag && !state_read) {
        record.status.state = core::RunState::unknown;
        record.value_quality["status.state"] = core::DataQuality::bad;
    }
    // A read that got nothing drops the link whatever the reason, so the next
    // read starts from a fresh session.
    if (values == 0 || broken) close_enip_client(state);
    if (values == 0)
        return device_failed(state, fmt::format("All EtherNet/IP reads failed for {}: {}", device.id,
                                                errors.empty() ? std::string("no data") : errors.front()));

    const auto now = core::Instant::now();
    // Tags not tried after a time-out count as failed too: if the third of five times out after
    // two good reads, this is 3 and last_error says "3/5", with the first error as the reason.
    const std::size_t failed = device.tags.size() - values;
    state.connected = true;
    state.last_read = core::format_rfc3339_offset(now);
    if (failed > 0)
        state.last_error = fmt::format("{}/{} tag read(s) failed for {}: {}", failed, device.tags.size(), device.id,
                                       errors.empty() ? std::string() : errors.front());
    else
        state.last_error.reset();
    state.data_points += values;

    record.source = "ethernetip";
    record.timestamp = now;
    record.machine.id = core::machine_id_or_unknown(device.id);
    record.machine.name = device.name;
    record.quality = core::DataQuality::good;
    return record;
}

// Folds the devices into one entry: connected if one of them is, data points summed. last_error
// comes from the first device in order that has one, which need not be the latest failure.
AdapterDescriptor EthernetIpAdapter::descriptor() const {
    AdapterDescriptor d;
    d.source = "ethernetip";
    d.id = name_;
    for (const auto& s : devices_) {
        d.connected = d.connected || s.connected;
        if (s.last_read && (!d.last_read || *s.last_read > *d.last_read)) d.last_read = s.last_read;
        if (!d.last_error && s.last_error) d.last_error = s.last_error;
        d.data_points += s.data_points;
    }
    return d;
}

std::vector<DeviceDescriptor> EthernetIpAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    out.reserve(devices_.size());
    for (const auto& s : devices_) {
        out.push_back(DeviceDescriptor{.source = "ethernetip",
                                       .id = s.device.id,
                                       .connected = s.connected,
                                       .last_read = s.last_read,
                                       .last_error = s.last_error,
                                       .data_points = s.data_points});
    }
    return out;
}

}  // namespace kelm::sources::ethernetip
