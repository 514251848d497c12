// The FOCAS adapter "focas-main": one record per configured CNC control on
// every poll, read natively, through the vendor library or against a
// built-in simulator. Reads of one poll run in parallel on threads of their
// own, each bounded by a deadline, and a device whose previous read still
// runs is not read again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sources/focas/focas_reading.hpp"
#include "sources/focas/focas_settings.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::focas {
class SimulatorHandle;
}

namespace kelm::sources::focas {

inline constexpr std::string_view kDefaultLibraryName = "fwlib30i64.dll";

// A loaded vendor library; shared read-only by the reads of one poll.
class FocasLibrary {
public:
    virtual ~FocasLibrary();
    // One complete read of one device; blocks.
    virtual ReadOutcome read_device(const FocasDevice& device) = 0;
};

using LibraryLoadResult = std::expected<std::shared_ptr<FocasLibrary>, std::string>;
// Loads the library at a path; blocks, possibly for long.
using LibraryLoader = std::function<LibraryLoadResult(const std::string& path)>;
using SimulatorStart = std::function<std::expected<std::unique_ptr<kelm::focas::SimulatorHandle>, std::string>()>;
using SteadyTime = std::chrono::steady_clock::time_point;
// Waits for a job at most `limit` through `wait_for`; true when it finished.
// Tests replace it to play out a deadline without waiting.
using BoundedWait =
    std::function<bool(std::chrono::seconds limit, const std::function<bool(std::chrono::seconds)>& wait_for)>;

struct FocasAdapterOptions {
    LibraryLoader loader;  // none: the system's dynamic loader
    SimulatorStart start_simulator;
    std::function<SteadyTime()> clock;
    BoundedWait wait;
};

struct FocasDeviceState {
    FocasDevice device;
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    // A running simulator, or the text of why it could not start.
    std::variant<std::monostate, std::unique_ptr<kelm::focas::SimulatorHandle>, std::string> simulator;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t data_points = 0;
    bool connected = false;
};

// The library to load: none in native mode; `lib_path` when set; the default
// name in library mode, and in auto mode when that file is present.
std::optional<std::string> effective_library_path(const FocasConfig& config);
// A regular file of the default name in the working directory or beside the
// running program.
bool default_library_present();
// D = max(timeout_ms / 1000, 1) + 10 seconds.
std::chrono::seconds read_deadline(std::uint32_t timeout_ms);
// The record of a successful reading.
core::CanonicalMachineData reading_record(const FocasDevice& device, const FocasReading& reading);

class FocasAdapter : public SourceAdapter {
public:
    explicit FocasAdapter(FocasConfig config, FocasAdapterOptions options = {});
    ~FocasAdapter() override;

    std::string name() const override { return name_; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    // Loads the library with a 15 s bound; on failure schedules the next try
    // after the back-off (5, 10, 20, 40, then 60 s).
    std::optional<std::string> load_library(const std::string& path);

    const std::vector<FocasDeviceState>& devices() const { return devices_; }
    bool use_native() const { return use_native_; }
    const std::shared_ptr<FocasLibrary>& library() const { return library_; }
    const std::optional<std::string>& library_error() const { return library_error_; }
    std::chrono::seconds retry_backoff() const { return retry_backoff_; }
    const std::optional<SteadyTime>& next_library_attempt() const { return next_library_attempt_; }

private:
    bool has_real_device() const;
    SteadyTime now() const;

    std::string name_ = "focas-main";
    FocasConfig config_;
    FocasAdapterOptions options_;
    std::vector<FocasDeviceState> devices_;
    std::shared_ptr<FocasLibrary> library_;
    std::optional<std::string> library_error_;
    std::chrono::seconds retry_backoff_{5};
    std::optional<SteadyTime> next_library_attempt_;
    // A load that outlived its wait and has not ended: a retry looks at it
    // instead of starting another, which would block behind it for good.
    std::optional<std::shared_future<LibraryLoadResult>> pending_load_;
    std::optional<std::string> last_read_;
    std::optional<std::string> last_error_;
    std::uint64_t data_points_ = 0;
    bool use_native_ = true;
    bool connected_ = false;
};

}  // namespace kelm::sources::focas
