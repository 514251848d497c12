// One reading of a CNC control, as the adapter turns it into a record and
// the probe compares it: the native read over our own FOCAS/Ethernet client.
// A failing part of an answer becomes a warning; only the status fails it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"
#include "sources/focas/focas_settings.hpp"

namespace kelm::focas {
class FocasClient;
}

namespace kelm::sources::focas {

struct FocasAlarm {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::int32_t> axis;
    std::int64_t number = 0;
    bool operator==(const FocasAlarm&) const = default;
};

struct FocasReading {
    std::optional<double> spindle_speed;
    std::optional<std::int64_t> alarm_bits;
    std::vector<core::TelemetryAxesItem> axes;
    std::vector<FocasAlarm> alarms;
    std::vector<std::string> read_warnings;
    nlohmann::json extra = nlohmann::json::object();
    std::int16_t mode = 0;
    std::int16_t run = 0;
    std::int16_t motion = 0;
    std::int16_t emergency = 0;
    std::int16_t alarm = 0;
    std::int16_t edit = 0;
};

// A reading, or the text of why the device could not be read.
using ReadOutcome = std::expected<FocasReading, std::string>;

// Clears a device's overlap flag when the last holder lets go, however the
// read ends.
class BusyGuard {
public:
    explicit BusyGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ~BusyGuard() {
        if (flag_) flag_->store(false);
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Two-letter code of an alarm type index; "?" for any other.
std::string_view alarm_type_code(std::optional<std::uint8_t> index);
// Bytes of the control's Latin-1 text as UTF-8.
std::string latin1_to_utf8(const std::uint8_t* bytes, std::size_t n);
// The name byte as one character (Latin-1 above 0x7f), then the suffix when
// it is printable ASCII; a name byte of 0 gives "".
std::string axis_name_from_bytes(std::uint8_t name, std::optional<std::uint8_t> suffix);
// A finite value as a number; absent, NaN and infinities as null.
nlohmann::json optional_number_value(std::optional<double> value);
// Names paired with values in order up to the shorter list; a repeated name
// keeps the later value.
nlohmann::json axis_value_map(const std::vector<std::string>& names, const std::vector<std::optional<double>>& values);

// The three read stages on an open session.
ReadOutcome native_read(kelm::focas::FocasClient& client, const FocasDevice& device);

// Open, read and close one device under `deadline`. The session work runs on
// a thread of its own that holds `guard` until it ends, so a late session
// still blocks the device's next read; past the deadline the result is
// "FOCAS read timed out after {D}".
ReadOutcome native_poll_task(const FocasDevice& device, const std::string& host, std::uint16_t port,
                             std::chrono::seconds deadline, std::shared_ptr<BusyGuard> guard = {});

// Whole seconds as the deadline texts show them ("15s").
std::string format_seconds(std::chrono::seconds d);

}  // namespace kelm::sources::focas
