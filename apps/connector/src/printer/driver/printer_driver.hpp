// The interface every printer protocol implements, and the records that
// cross from job dispatch through the worker to a driver. A driver holds
// only its settings: it is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "printer/link/printer_error.hpp"
#include "printer/link/printer_link.hpp"

namespace kelm::printer::driver {

using link::PrinterError;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

struct CounterReset {
    bool operator==(const CounterReset&) const = default;
};
// ASCII digits.
struct CounterSet {
    std::string digits;
    bool operator==(const CounterSet&) const = default;
};
using CounterAction = std::variant<std::monostate, CounterReset, CounterSet>;

// The native job after the printer's message and field maps.
struct JobPlan {
    // Sorted by native name byte by byte, names unique.
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> message;
    CounterAction counter;
    bool operator==(const JobPlan&) const = default;
};

// How far a successful print is proven; one byte, in this order.
enum class ConfirmLevel : std::uint8_t { none = 0, sent = 1, acked = 2, printed = 3 };

// "none", "sent", "acked", "printed".
std::string_view confirm_level_word(ConfirmLevel level);

// Filled by `PrinterDriver::print` for its caller. A driver sets
// `job_bytes_started` right before the first write of the job's own bytes;
// greetings, drains, pre-checks and status queries come before it. A failure
// after the mark may have printed, so the job must not be sent again.
struct PrintProgress {
    bool job_bytes_started = false;
};

// What a successful print did, one note per exchange.
using StepNotes = std::vector<std::string>;

class PrinterDriver {
public:
    virtual ~PrinterDriver() = default;

    // The protocol key: "zebra", "tsc", ...
    virtual std::string_view name() const = 0;
    // The print's own planning without the link; failures are `invalid`.
    virtual PrinterResult<void> check_job(const JobPlan& job) const = 0;
    virtual bool resends_all_fields() const = 0;
    virtual ConfirmLevel confirm_level() const = 0;
    // Once after each opening of the link, before its first exchange.
    virtual boost::asio::awaitable<PrinterResult<void>> on_connect(PrinterLink& link) const;
    virtual boost::asio::awaitable<PrinterResult<StepNotes>> print(PrinterLink& link, const JobPlan& job,
                                                                   PrintProgress& progress) const = 0;
    // One live status exchange; the object's "protocol" is `name()`.
    virtual boost::asio::awaitable<PrinterResult<nlohmann::json>> status(PrinterLink& link) const = 0;
};

}  // namespace kelm::printer::driver
