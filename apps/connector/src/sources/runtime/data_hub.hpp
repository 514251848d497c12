// The live record broadcast: every record a flow delivers to a hub sink is
// published here and every live reader (dashboards, debug feeds) subscribes.
#pragma once

#include "core/broadcast_channel.hpp"
#include "core/machine_record.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::connector {

using core::BroadcastChannel;
using core::BroadcastReceiver;
using core::Closed;
using core::Empty;
using core::Lagged;
using core::Received;

// What the hub holds for its slowest reader: a reader that never reads
// (an idle dashboard, the OPC UA server) keeps the latest records in the
// hub, and records of megabytes each would make that gigabytes.
inline constexpr std::size_t kHubByteBudget = 32 * 1024 * 1024;

// The one hub of the process: created at start-up, shared by every reader.
class DataHub {
public:
    explicit DataHub(std::size_t capacity = BroadcastChannel<core::CanonicalMachineData>::kDefaultCapacity,
                     std::size_t byte_budget = kHubByteBudget)
        : records_(capacity, byte_budget, core::machine_record_weight) {}

    void publish(core::CanonicalMachineData record) { records_.publish(std::move(record)); }
    BroadcastReceiver<core::CanonicalMachineData> subscribe() { return records_.subscribe(); }
    void close() { records_.close(); }

private:
    BroadcastChannel<core::CanonicalMachineData> records_;
};

}  // namespace kelm::connector
