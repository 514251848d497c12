#include "sources/focas/focas_reading.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "focas/client.hpp"

namespace kelm::sources::focas {
namespace {

namespace proto = kelm::focas;

// A status word as its FOCAS code; a raw word past the signed range is -1.
std::int16_t status_code(const proto::StateWord& word) {
    return word.raw > 0x7fff ? std::int16_t{-1} : static_cast<std::int16_t>(word.raw);
}

std::size_t axis_count(const FocasDevice& device, const std::optional<proto::SysInfo>& sysinfo) {
    std::size_t n = std::clamp<std::size_t>(device.max_axes, 1, 32);
    if (!sysinfo) return n;
    std::string_view text = sysinfo->axes;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\0'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) text.remove_suffix(1);
    std::uint16_t controlled = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, controlled);
    if (ec == std::errc{} && ptr == end && !text.empty() && controlled != 0) n = std::min<std::size_t>(n, controlled);
    return n;
}

std::string part_text(const proto::ReadFailure& failure) {
    return failure.message;
}

}  // namespace

std::string_view alarm_type_code(std::optional<std::uint8_t> index) {
    static constexpr std::array<std::string_view, 16> codes = {"SW", "PW", "IO", "PS", "OT", "OH", "SV", "SR",
                                                               "MC", "SP", "DS", "IE", "BG", "SN", "EX", "PC"};
    if (!index || *index >= codes.size()) return "?";
    return codes[*index];
}

std::string latin1_to_utf8(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xc0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
        }
    }
    return out;
}

std::string axis_name_from_bytes(std::uint8_t name, std::optional<std::uint8_t> suffix) {
    if (name == 0) return {};
    std::string out = latin1_to_utf8(&name, 1);
    if (suffix && *suffix >= 33 && *suffix <= 126) out.push_back(static_cast<char>(*suffix));
    return out;
}

nlohmann::json optional_number_value(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

nlohmann::json axis_value_map(const std::vector<std::string>& names, const std::vector<std::optional<double>>& values) {
    auto out = nlohmann::json::object();
    const auto n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) out[names[i]] = optional_number_value(values[i]);
    return out;
}

std::string format_seconds(std::chrono::seconds d) {
    return fmt::format("{}s", d.count());
}

ReadOutcome native_read(proto::FocasClient& client, const FocasDevice& device) {
    auto status = client.read_status();
    if (!status) return std::unexpected(status.error().display());
    auto& snap = *status;
    if (!snap.status) return std::unexpected(part_text(snap.status.error()));

    FocasReading r;
    r.mode = status_code(snap.status->aut);
    r.run = status_code(snap.status->run);
    r.motion = status_code(snap.status->motion);
    r.emergency = status_code(snap.status->emergency);
    r.alarm = status_code(snap.status->alarm);
    r.edit = status_code(snap.status->edit);

    const auto n = axis_count(device, client.sysinfo_snapshot());
    std::vector<std::string> names;
    if (!snap.positions.axes) {
        r.read_warnings.push_back(part_text(snap.positions.axes.error()));
    } else {
        for (const auto& axis : *snap.positions.axes) {
            if (names.size() >= n || axis.name == 0) break;
            std::optional<std::uint8_t> suffix;
            if (axis.suffix) suffix = static_cast<std::uint8_t>(*axis.suffix);
            names.push_back(axis_name_from_bytes(static_cast<std::uint8_t>(axis.name), suffix));
        }
    }
    if (!snap.positions.absolute) {
        r.read_warnings.push_back(part_text(snap.positions.absolute.error()));
    } else {
        const auto& values = *snap.positions.absolute;
        for (std::size_t i = 0; i < std::min(names.size(), values.size()); ++i) {
            if (values[i])
                r.axes.push_back({names[i], *values[i], "mm"});
            else
                r.read_warnings.push_back(fmt::format("axis {}: absolute position invalid", names[i]));
        }
    }
    const std::pair<const proto::Reading<std::vector<std::optional<double>>>*, const char*> maps[] = {
        {&snap.positions.machine, "machine_position"},
        {&snap.positions.relative, "relative_position"},
        {&snap.positions.distance_to_go, "distance_to_go"},
    };
    for (const auto& [part, key] : maps) {
        if (*part)
            r.extra[key] = axis_value_map(names, **part);
        else
            r.read_warnings.push_back(part_text(part->error()));
    }
    if (snap.spindle_speed) {
        r.spindle_speed = *snap.spindle_speed;
    } else {
        r.read_warnings.push_back(part_text(snap.spindle_speed.error()));
    }
    if (snap.feed_rate)
        r.extra["feed_rate"] = optional_number_value(*snap.feed_rate);
    else
        r.read_warnings.push_back(part_text(snap.feed_rate.error()));
    if (snap.programs) {
        r.extra["program_number"] = snap.programs->running;
        r.extra["main_program_number"] = snap.programs->main;
    } else {
        r.read_warnings.push_back(part_text(snap.programs.error()));
    }
    if (snap.sequence_number)
        r.extra["sequence_number"] = *snap.sequence_number;
    else
        r.read_warnings.push_back(part_text(snap.sequence_number.error()));
    if (snap.alarm_bits)
        r.alarm_bits = *snap.alarm_bits;
    else
        r.read_warnings.push_back(part_text(snap.alarm_bits.error()));

    proto::ExtendedRequest request{device.macros, true, true};
    auto extended = client.read_macros(request);
    if (!extended) {
        r.read_warnings.push_back("extra reads: " + extended.error().display());
    } else {
        if (extended->servo_load) {
            if (*extended->servo_load)
                r.extra["servo_load"] = axis_value_map(names, **extended->servo_load);
            else
                r.read_warnings.push_back(part_text(extended->servo_load->error()));
        }
        if (extended->program_name) {
            if (!*extended->program_name)
                r.read_warnings.push_back(part_text(extended->program_name->error()));
            else if (!(*extended->program_name)->empty())
                r.extra["program_name"] = **extended->program_name;
        }
        if (!device.macros.empty()) {
            auto macros = nlohmann::json::object();
            for (std::size_t i = 0; i < std::min(device.macros.size(), extended->macros.size()); ++i) {
                const auto& m = extended->macros[i];
                if (m)
                    macros[std::to_string(device.macros[i])] = optional_number_value(m->value);
                else
                    r.read_warnings.push_back(fmt::format("macro #{}: {}", device.macros[i], part_text(m.error())));
            }
            r.extra["macros"] = std::move(macros);
        }
    }

    if (r.emergency == 1 || r.alarm == 1 || (r.alarm_bits && *r.alarm_bits != 0)) {
        auto alarms = client.read_alarm_messages(-1, 10, 32, true);
        if (!alarms) {
            r.read_warnings.push_back(alarms.error().display());
        } else {
            auto list = nlohmann::json::array();
            for (const auto& a : *alarms) {
                FocasAlarm alarm{a.text.value_or(""), std::string(alarm_type_code(a.type.index)), a.axis, a.number};
                list.push_back(
                    {{"number", alarm.number}, {"type", *alarm.type}, {"axis", a.axis}, {"message", alarm.message}});
                r.alarms.push_back(std::move(alarm));
            }
            r.extra["alarms"] = std::move(list);
        }
    }
    return r;
}

ReadOutcome native_poll_task(const FocasDevice& device, const std::string& host, std::uint16_t port,
                             std::chrono::seconds deadline, std::shared_ptr<BusyGuard> guard) {
    auto promise = std::make_shared<std::promise<ReadOutcome>>();
    auto result = promise->get_future();
    std::thread([device, host, port, promise, guard = std::move(guard)]() mutable {
        ReadOutcome outcome = std::unexpected(std::string());
        std::exception_ptr error;
        try {
            const std::uint64_t bound = std::max<std::uint64_t>(device.timeout_ms, 1);
            auto opened = proto::FocasClient::open(host, port, bound, bound, false);
            if (!opened) {
                outcome = std::unexpected(opened.error().error.display());
            } else {
                outcome = native_read(**opened, device);
                if (auto closed = (*opened)->close(); !closed) {
                    core::module_logger("kelm_loom::adapters::focas::native")
                        ->debug("FOCAS disconnect warning for {}: {}", device.id, closed.error().display());
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The device is free before anyone sees the answer, so a poll that
        // follows at once reads it instead of finding it busy.
        guard.reset();
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(std::move(outcome));
    }).detach();
    if (result.wait_for(deadline) != std::future_status::ready)
        return std::unexpected("FOCAS read timed out after " + format_seconds(deadline));
    return result.get();
}

}  // namespace kelm::sources::focas
