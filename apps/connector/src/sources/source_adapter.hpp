// The contract every source adapter implements, and the one status record
// the runtime reports for adapters, their devices and their sources alike.
// The runtime holds each adapter exclusively while one of its calls runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ack.hpp"
#include "core/error.hpp"
#include "core/machine_record.hpp"

namespace kelm::sources {

// Live status of an adapter, a device of it or one of its sources.
// `source` is the kind word ("modbus", "http", "inject", ...) and forms, with
// `id`, the key `{source}:{id}`. For an adapter's own status `id` is the
// adapter's name.
struct AdapterStatus {
    std::string source;
    std::string id;
    bool connected = false;
    // RFC 3339 time of the last successful read.
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;

    std::string key() const { return source + ":" + id; }
    bool operator==(const AdapterStatus&) const = default;
};

// The names other parts of the system use for the same record.
using AdapterDescriptor = AdapterStatus;
using DeviceDescriptor = AdapterStatus;
using SourceStatus = AdapterStatus;

// A record with the acknowledgement of the message it came from, when the
// source can redeliver it.
struct AckedRecord {
    core::CanonicalMachineData record;
    std::optional<core::Ack> ack;
};

using Records = std::vector<core::CanonicalMachineData>;

// Calls block; the runtime runs them off its event loop, one at a time per
// adapter, and bounds them (start and stop at 10 s, reads by the read
// deadline). An exception escaping a call is a crash of the adapter's poll
// loop, which the runtime counts and recovers from.
class SourceAdapter {
public:
    virtual ~SourceAdapter();

    virtual std::string name() const = 0;
    virtual Result<void> start() = 0;
    virtual Result<void> stop() = 0;
    // The records that are due now.
    virtual Result<Records> poll() = 0;
    virtual AdapterDescriptor descriptor() const = 0;
    virtual std::vector<DeviceDescriptor> device_descriptors() const = 0;
    // A cron expression (UTC) when the adapter runs on a schedule instead of
    // the poll interval.
    virtual std::optional<std::string> schedule() const;
    // Every device or query, regardless of its interval.
    virtual Result<Records> read();
    // `read` when `read_all` is set, else `poll`; records without an
    // acknowledgement unless the adapter overrides it.
    virtual Result<std::vector<AckedRecord>> read_or_poll(bool read_all);
    // A kind-specific handle for callers that know the kind.
    virtual std::shared_ptr<void> handle() const;
};

// The adapters the connector runtime owns and polls, in their fixed order.
using AdapterList = std::vector<std::unique_ptr<SourceAdapter>>;

}  // namespace kelm::sources
