// The built-in simulated CNC control speaking FOCAS/Ethernet: one listener,
// one thread per client session and a tick thread that drives the machine.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "focas/codec.hpp"
#include "focas/sim_state.hpp"

namespace kelm::focas {

struct SimulatorConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    SimProfile profile = SimProfile::Series31i;
    bool run_demo = true;
    // Off: the machine stands still and changes only through `with_state`,
    // so a test can read back exactly what it set.
    bool ticking = true;
};

class SimulatorHandle {
public:
    struct Impl;
    explicit SimulatorHandle(std::unique_ptr<Impl> impl);
    ~SimulatorHandle();  // stops the instance when not stopped yet
    SimulatorHandle(const SimulatorHandle&) = delete;
    SimulatorHandle& operator=(const SimulatorHandle&) = delete;

    // The bound local address as text ("127.0.0.1:41234", "[::1]:8193").
    const std::string& address() const;
    std::uint16_t port() const;

    // Runs `fn` on the simulated control under its lock (tests and demos).
    template <typename Fn>
    auto with_state(Fn fn) {
        auto guard = lock_state();
        return fn(*guard.second);
    }

private:
    friend void stop_focas_simulator(SimulatorHandle& handle);
    std::pair<std::unique_lock<std::mutex>, SimState*> lock_state();
    std::unique_ptr<Impl> impl_;
};

// Starts an instance; the error is the listener's I/O error text.
std::expected<std::unique_ptr<SimulatorHandle>, std::string> start_focas_simulator(const SimulatorConfig& config);
// Stops the accept and tick threads and every session; a second call does nothing.
void stop_focas_simulator(SimulatorHandle& handle);

}  // namespace kelm::focas
