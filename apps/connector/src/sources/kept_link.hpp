// A TCP link kept open between polls, looked at before it is used again.
// Devices commonly close links idle longer than their own time-out (Modbus
// gateways after tens of seconds, EtherNet/IP adapters after their
// inactivity time); a link found closed is reopened in the same read
// instead of failing that read as an offline machine.
#pragma once

namespace kelm::sources {

enum class KeptLinkState {
    open,
    // The peer ended it (an orderly close or a reset).
    closed,
    // Bytes wait that no request of this read asked for (a late answer).
    holds_bytes,
};

// Looks without waiting and without taking any byte.
KeptLinkState kept_link_state(int fd);

}  // namespace kelm::sources
