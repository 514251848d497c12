/*
 * Polls Modbus devices and turns each due device into one record. poll() picks the due devices,
 * read_device() gets a link from ensure_link(), sends the planned batches one after another and
 * folds the decoded values into metadata, axes, spindle and state. Every failure that leaves
 * nothing to report ends in modbus_device_failed(), which stores the text in the device state and
 * returns an offline record. That state carries the link, back-off and last error from one poll to
 * the next, and the descriptor methods read it.
 */
#include "sources/modbus/modbus_adapter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "sources/modbus/modbus_decode.hpp"
#include "sources/quality_marks.hpp"

namespace kelm::sources::modbus {

namespace {

// Leaves the link and the back-off alone, so callers close or count a failure themselves. The
// stored text is what ensure_link() repeats while it waits to reconnect.
core::CanonicalMachineData modbus_device_failed(ModbusDeviceState& d, const std::string& text) {
    core::module_logger("kelm_loom::adapters::modbus")->warn("{}", text);
    d.connected = false;
    d.last_error = text;
    return core::offline_record("modbus", d.device.id, d.device.name, text);
}

void close_modbus_client(ModbusDeviceState& d) {
    if (!d.client) return;
    // Moving the link out first leaves d.client null, the sign ensure_link() takes to dial again.
    // The link object itself is destroyed on return.
    auto client = std::move(d.client);
    client->close();
}

// Counts the planned reads of the given batch and of those after it: for batches of 1, 1 and 1
// reads, starting at index 1 gives 2.
std::size_t reads_from(const ReadPlan& plan, std::size_t batch) {
    std::size_t n = 0;
    for (std::size_t i = batch; i < plan.size(); ++i) n += plan[i].reads.size();
    return n;
}

}  // namespace

std::string modbus_tcp_address(const ModbusDevice& device) {
    const auto host = core::trim_unicode(device.host);
    // A colon means an IPv6 literal here, and without brackets its last group would run into the
    // port: "fe80::1" with port 502 becomes "[fe80::1]:502". Trimming comes first so that a
    // leading blank cannot hide an existing bracket.
    if (host.find(':') != std::string_view::npos && !host.starts_with("["))
        return fmt::format("[{}]:{}", host, device.port);
    return fmt::format("{}:{}", host, device.port);
}

ModbusDeviceState::ModbusDeviceState(ModbusDevice d) : device(std::move(d)) {
    // Works on the member, since the parameter d has been moved from. The plan is built only for a
    // device that validates; otherwise the variant holds the error text, which read_device()
    // reports at each due poll.
    if (auto valid = device.validate(); !valid) {
        plan = valid.error().message;
    } else if (auto built = build_read_plan(device); !built) {
        plan = built.error().message;
    } else {
        plan = std::move(*built);
    }
    // Without a configured time-out a device gets 3000 ms.
    timeout = core::steady_span(device.timeout_ms.value_or(3000));
    interval = core::steady_span(device.interval_ms);
}

ModbusAdapter::ModbusAdapter(std::string name, std::vector<ModbusDevice> devices, std::shared_ptr<ModbusDialer> dialer,
                             const MonotonicClock& clock)
    : name_(std::move(name)), dialer_(std::move(dialer)), clock_(clock) {
    devices_.reserve(devices.size());
    for (auto& d : devices) devices_.emplace_back(std::move(d));
}

Result<void> ModbusAdapter::start() {
    core::module_logger("kelm_loom::adapters::modbus")->info("Modbus adapter started with {} devices", devices_.size());
    return {};
}

// Closes the links but keeps plans, counters and back-off, so a later poll() would simply dial
// again.
Result<void> ModbusAdapter::stop() {
    for (auto& d : devices_) {
        close_modbus_client(d);
        d.connected = false;
    }
    core::module_logger("kelm_loom::adapters::modbus")->info("Modbus adapter stopped");
    return {};
}

Result<Records> ModbusAdapter::poll() {
    Records out;
    for (auto& d : devices_) {
        const auto now = clock_.now();
        // A device never polled is due at once, and an interval of 0 makes it due at every poll. A
        // clock that has not moved forward counts as zero elapsed time rather than a negative
        // span. With an interval of 5000 ms and a read at 0, polls at 1000 to 4000 skip the device
        // and the one at 5000 reads it.
        const bool due =
            !d.last_poll || (now > *d.last_poll ? now - *d.last_poll : MonoTime::duration::zero()) >= d.interval;
        if (!due) continue;
        // Set before the read, so the interval runs from start to start and a failed read uses up
        // its turn as well.
        d.last_poll = now;
        out.push_back(read_device(d));
    }
    return out;
}

std::optional<std::string> ModbusAdapter::ensure_link(ModbusDeviceState& d) {
    // A link the device closed while idle is made again now, as an ordinary
    // connection, rather than failing this read.
    if (d.client && d.client->went_stale()) close_modbus_client(d);
    if (d.client) return std::nullopt;
    const auto now = clock_.now();
    // While the back-off runs nothing is dialled, yet the device still yields an offline record
    // with the earlier failure text.
    if (d.backoff.waiting(now)) return d.last_error.value_or(fmt::format("Reconnect backoff for {}", d.device.id));
    auto link = dialer_->connect(d.device, std::chrono::duration_cast<std::chrono::milliseconds>(d.timeout));
    if (!link) {
        // The clock is read again because connect may have taken up to the time-out; the wait then
        // starts when the attempt ended.
        d.backoff.failed(clock_.now());
        return link.error().message;
    }
    d.client = std::move(*link);
    d.backoff.succeeded();
    return std::nullopt;
}

core::CanonicalMachineData ModbusAdapter::read_device(ModbusDeviceState& d) {
    // Checked before ensure_link(), so a device with a bad configuration is never dialled.
    if (const auto* error = std::get_if<std::string>(&d.plan))
        return modbus_device_failed(d, fmt::format("Invalid modbus config for {}: {}", d.device.id, *error));
    if (auto failure = ensure_link(d)) return modbus_device_failed(d, *failure);
    const auto& plan = std::get<ReadPlan>(d.plan);

    core::RecordMetadata metadata;
    std::vector<core::TelemetryAxesItem> axes;
    std::optional<double> spindle_speed;
    // Running is the result for a device that maps no state register. A device that does map one
    // loses this default below if the register was not read.
    core::RunState state = core::RunState::running;
    bool state_read = false;
    const bool has_state_register = std::any_of(d.device.registers.begin(), d.device.registers.end(),
                                                [](const ModbusRegister& r) { return r.mapping == "state"; });
    QualityMarks marks;
    std::vector<std::string> errors;
    std::uint64_t failed = 0;
    bool broken = false;

    // Inside the switch, continue moves on to the loop condition, where broken ends the loop. An
    // exception reply leaves broken false, so the next batch is still requested on the same link.
    for (std::size_t b = 0; b < plan.size() && !broken; ++b) {
        const ReadBatch& batch = plan[b];
        ModbusReply reply = d.client->read(batch.function, batch.start, batch.quantity);
        switch (reply.kind) {
            case ModbusReply::Kind::timeout:
            case ModbusReply::Kind::transport:
                errors.push_back(reply.kind == ModbusReply::Kind::timeout
                                     ? fmt::format("timeout reading fn{} @{}", batch.function, batch.start)
                                     : fmt::format("read error fn{} @{}: {}", batch.function, batch.start, reply.text));
                // The batches after this one are never requested, so their reads are counted as
                // failed here together with its own.
                failed += reads_from(plan, b);
                broken = true;
                continue;
            case ModbusReply::Kind::exception:
                errors.push_back(fmt::format("exception {} reading fn{} @{}+{}", reply.text, batch.function,
                                             batch.start, batch.quantity));
                failed += batch.reads.size();
                continue;
            case ModbusReply::Kind::values: break;
        }
        for (const PlannedRead& read : batch.reads) {
            // The plan refers to registers by index, so the register list must keep its order once
            // the plan is built.
            const ModbusRegister& reg = d.device.registers[read.register_index];
            auto raw = decode_planned_read(read, batch.function, reply.words, reply.coils);
            if (!raw) {
                ++failed;
                errors.push_back(fmt::format("short response for '{}'", reg.name));
                continue;
            }
            // Text goes straight to metadata; scale and mapping apply to numbers.
            if (auto* text = std::get_if<std::string>(&*raw)) {
                metadata[reg.name] = std::move(*text);
                marks.value_stored();
                continue;
            }
            // A raw 655 with a scale of 0.1 is stored and mapped as 65.5.
            const double value = std::get<double>(*raw) * reg.scale;
            // JSON has no NaN or infinity, so such a value becomes null. The entry still counts as
            // a stored value and keeps metadata from being empty.
            metadata[reg.name] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
            marks.value_stored();
            if (!reg.mapping) continue;
            const auto mapped = core::apply_mapped_value(
                *reg.mapping, value, reg.name,
                reg.axis_name ? std::optional<std::string_view>(*reg.axis_name) : std::nullopt);
            mark_machine_fields(marks, mapped, core::DataQuality::good);
            // When several registers map to the state or the spindle speed, the last one in plan
            // order wins, while axes are collected.
            if (mapped.state) {
                state = *mapped.state;
                state_read = true;
            }
            if (mapped.axis) axes.push_back(*mapped.axis);
            if (mapped.spindle_speed) spindle_speed = mapped.spindle_speed;
        }
    }

    // A state that was asked for but not obtained must not appear as the running default, so it
    // becomes unknown and its path is marked bad even if the other values are good.
    if (has_state_register && !state_read) {
        state = core::RunState::unknown;
        mark_path(marks, "status.state", core::DataQuality::bad);
    }
    // A request that timed out or broke may still be answered; a late answer
    // must never be taken for the next request's, so the link goes.
    if (broken) close_modbus_client(d);
    // Tested after the link has been closed, so a broken link is dropped on this early return too.
    // A single stored value is enough for a data record; failures then show in last_error.
    if (metadata.empty())
        return modbus_device_failed(d, fmt::format("All Modbus reads failed for {}: {}", d.device.id,
                                                   errors.empty() ? std::string("no data") : errors.front()));

    core::CanonicalMachineData record;
    record.timestamp = core::Instant::now();
    d.connected = true;
    d.last_read = core::format_rfc3339_offset(record.timestamp);
    // Partial failures give the total count but quote just the first error, as in "2 register
    // read(s) failed for press-1: ...".
    if (failed > 0)
        d.last_error = fmt::format("{} register read(s) failed for {}: {}", failed, d.device.id,
                                   errors.empty() ? std::string() : errors.front());
    else
        d.last_error.reset();
    d.data_points += metadata.size();

    record.source = "modbus";
    record.machine.id = core::machine_id_or_unknown(d.device.id);
    record.machine.name = d.device.name;
    record.status.state = state;
    record.axes = std::move(axes);
    if (spindle_speed) record.spindle = core::TelemetrySpindle{std::nullopt, *spindle_speed};
    record.metadata = std::move(metadata);
    auto quality = finish_quality(marks);
    record.quality = quality.quality;
    record.value_quality = std::move(quality.value_quality);
    return record;
}

AdapterDescriptor ModbusAdapter::descriptor() const {
    AdapterDescriptor out;
    out.source = "modbus";
    out.id = name_;
    for (const auto& d : devices_) {
        out.connected = out.connected || d.connected;
        // The times are compared as text, which matches time order as long as the strings share
        // one layout and offset.
        if (d.last_read && (!out.last_read || *d.last_read > *out.last_read)) out.last_read = d.last_read;
        // The first device in configured order that has an error supplies the adapter's error,
        // however recent the others are.
        if (!out.last_error && d.last_error) out.last_error = d.last_error;
        out.data_points += d.data_points;
    }
    return out;
}

std::vector<DeviceDescriptor> ModbusAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    for (const auto& d : devices_)
        out.push_back(DeviceDescriptor{"modbus", d.device.id, d.connected, d.last_read, d.last_error, d.data_points});
    return out;
}

}  // namespace kelm::sources::modbus
