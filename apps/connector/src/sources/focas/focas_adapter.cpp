/*
 * Turns each configured control into one record per poll. `start` brings up the simulators, tries
 * the vendor library if one applies and settles between library and native client; `poll` then
 * starts a read for each device that is ready, waits for them in configured order and sums up the
 * outcome for the descriptors. Blocking reads and library loads run on detached threads that
 * answer through a shared future, so a hung call costs the caller a bounded wait. The busy flags
 * and the kept `pending_load_` stop a second job from piling up behind one that has not ended.
 */
#include "sources/focas/focas_adapter.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/thread_start.hpp"
#include "focas/simulator.hpp"
#include "sources/focas/focas_library.hpp"

namespace kelm::sources::focas {
namespace {

namespace fs = std::filesystem;
namespace proto = kelm::focas;
using namespace std::chrono_literals;

constexpr auto kLoadLimit = 15s;

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Runs `job` on a thread of its own; a hung vendor call keeps only its own
// thread, never a shared pool's worker. Never throws.
template <typename T, typename Job>
std::shared_future<T> run_detached(Job job) {
    // Shared by the thread and this function: the thread may outlive the caller, and the catch
    // below still needs the promise when no thread starts.
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> result = promise->get_future().share();
    try {
        core::start_thread([promise, job = std::move(job)]() mutable {
            // Both are kept until the job has been destroyed; answering straight from the try
            // block would wake the caller while the busy flag is still set.
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
            // Release what the job holds (a device's busy flag) before the
            // caller sees the answer, so its next poll finds the device free.
            { [[maybe_unused]] auto done = std::move(job); }
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(*value));
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare (a process or cgroup thread limit): the job's
        // answer is that failure, and what it held went with it.
        promise->set_exception(std::current_exception());
    }
    return result;
}

// True when `f` is ready within `limit`. An injected `wait` gets the real wait as a callback and
// may shorten, skip or repeat it; the callback holds `f` by reference, so it must not be kept past
// the call.
template <typename T>
bool bounded_wait(const BoundedWait& wait, std::chrono::seconds limit, const std::shared_future<T>& f) {
    const std::function<bool(std::chrono::seconds)> wait_for = [&f](std::chrono::seconds d) {
        return f.wait_for(d) == std::future_status::ready;
    };
    return wait ? wait(limit, wait_for) : wait_for(limit);
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

FocasLibrary::~FocasLibrary() = default;

bool default_library_present() {
    if (regular_file(fs::path(kDefaultLibraryName))) return true;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    return regular_file(exe.parent_path() / kDefaultLibraryName);
}

std::optional<std::string> effective_library_path(const FocasConfig& config) {
    // Native mode wins over a configured `lib_path`, which is then ignored.
    if (config.mode == FocasMode::native) return std::nullopt;
    if (config.lib_path) return config.lib_path;
    if (config.mode == FocasMode::library || default_library_present()) return std::string(kDefaultLibraryName);
    return std::nullopt;
}

std::chrono::seconds read_deadline(std::uint32_t timeout_ms) {
    // Whole seconds, rounded down before the floor of 1 applies: 1999 ms gives 1 + 10 = 11 s, 5999
    // ms gives 15 s and 0 gives 11 s.
    return std::chrono::seconds(std::max<std::uint32_t>(timeout_ms / 1000, 1)) + 10s;
}

core::CanonicalMachineData reading_record(const FocasDevice& device, const FocasReading& reading) {
    core::CanonicalMachineData rec;
    rec.source = "focas";
    rec.timestamp = core::Instant::now();
    rec.machine.id = core::machine_id_or_unknown(device.id);
    rec.machine.name = device.name;
    // Alarm outranks running: `run` 3 with `alarm` 1 is an alarm. Only the value 1 counts in
    // `emergency` and `alarm`, while any non-zero `alarm_bits` does, and unset bits count as none.
    if (reading.emergency == 1 || reading.alarm == 1 || (reading.alarm_bits && *reading.alarm_bits != 0))
        rec.status.state = core::RunState::alarm;
    else if (reading.run == 3 || reading.run == 4)
        rec.status.state = core::RunState::running;
    else
        rec.status.state = core::RunState::idle;
    // Only the first alarm reaches the status, which holds one code and one message; the list does
    // not affect the state chosen above.
    if (!reading.alarms.empty()) {
        rec.status.alarm_code = std::to_string(reading.alarms.front().number);
        rec.status.alarm_message = reading.alarms.front().message;
    }
    rec.axes = reading.axes;
    if (reading.spindle_speed) rec.spindle = core::TelemetrySpindle{std::nullopt, *reading.spindle_speed};
    rec.quality = core::DataQuality::good;
    rec.metadata["run"] = reading.run;
    rec.metadata["motion"] = reading.motion;
    rec.metadata["mode"] = reading.mode;
    rec.metadata["edit"] = reading.edit;
    rec.metadata["emergency"] = reading.emergency;
    rec.metadata["alarm"] = reading.alarm;
    if (reading.alarm_bits) rec.metadata["alarm_bits"] = *reading.alarm_bits;
    // Comes after the status codes, so an extra with the same key, such as `run`, replaces the
    // code; `read_warnings` is set last and wins over an extra of that name.
    if (reading.extra.is_object()) {
        for (const auto& [key, value] : reading.extra.items()) rec.metadata[key] = value;
    }
    if (!reading.read_warnings.empty()) rec.metadata["read_warnings"] = reading.read_warnings;
    return rec;
}

// `use_native_` reads the member `config_`, since the parameter has been moved from by then. Until
// `start` decides, automatic mode counts as native.
FocasAdapter::FocasAdapter(FocasConfig config, FocasAdapterOptions options)
    : config_(std::move(config)), options_(std::move(options)), use_native_(config_.mode != FocasMode::library) {
    if (!options_.loader) options_.loader = &load_dl_library;
    for (const auto& d : config_.devices) devices_.push_back(FocasDeviceState{.device = d});
}

// Reads still running are not waited for; each works on its own copy of the device and shares the
// busy flag and the library, not the adapter.
FocasAdapter::~FocasAdapter() {
    for (auto& d : devices_) {
        if (auto* sim = std::get_if<std::unique_ptr<proto::SimulatorHandle>>(&d.simulator); sim && *sim)
            proto::stop_focas_simulator(**sim);
    }
}

SteadyTime FocasAdapter::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool FocasAdapter::has_real_device() const {
    for (const auto& d : devices_)
        if (!d.device.simulator) return true;
    return false;
}

std::optional<std::string> FocasAdapter::load_library(const std::string& path) {
    // A kept load is looked at without waiting, so a poll is not held up for another 15 s. `path`
    // counts only when a new load starts.
    const bool again = pending_load_.has_value();
    if (!again)
        pending_load_ = run_detached<LibraryLoadResult>([loader = options_.loader, path] { return loader(path); });
    // A copy, because `pending_load_` is cleared before the result is taken.
    const auto job = *pending_load_;
    std::optional<std::string> failure;
    if (!bounded_wait(options_.wait, again ? std::chrono::seconds(0) : kLoadLimit, job)) {
        // Kept: the next attempt looks at the same load, and takes its
        // library if it ends late.
        failure = again ? "FOCAS2 library load still running" : "FOCAS2 library load timed out";
    } else {
        pending_load_.reset();
        try {
            auto loaded = job.get();
            if (loaded) {
                library_ = std::move(*loaded);
                library_error_.reset();
                next_library_attempt_.reset();
                retry_backoff_ = 5s;
                core::module_logger("kelm_loom::adapters::focas")
                    ->info("FOCAS adapter '{}' loaded FOCAS2 library '{}' ({} device(s))", name_, path,
                           devices_.size());
                return std::nullopt;
            }
            failure = loaded.error();
        } catch (...) {
            failure = "FOCAS2 load task failed: " + exception_text(std::current_exception());
        }
    }
    core::module_logger("kelm_loom::adapters::focas")
        ->error("FOCAS adapter '{}' could not load FOCAS2 library '{}': {}", name_, path, *failure);
    library_error_ = failure;
    // Scheduled before the doubling: the first failure waits 5 s and leaves 10 s for the next; 40
    // doubles to 80 and is cut to 60.
    next_library_attempt_ = now() + retry_backoff_;
    retry_backoff_ = std::min<std::chrono::seconds>(retry_backoff_ * 2, 60s);
    return failure;
}

// Returns success whatever becomes of a simulator or the library: such failures are logged, and
// the polls report them for the devices that depend on them.
Result<void> FocasAdapter::start() {
    for (auto& d : devices_) {
        // Skips a simulator that already runs, and also one that failed: its text stays until
        // `stop` empties the slot.
        if (!d.device.simulator || !std::holds_alternative<std::monostate>(d.simulator)) continue;
        auto started = options_.start_simulator ? options_.start_simulator()
                                                : proto::start_focas_simulator(proto::SimulatorConfig{});
        if (started) {
            core::module_logger("kelm_loom::adapters::focas")
                ->info("FOCAS device '{}' runs the built-in simulator on {}", d.device.id, (*started)->address());
            d.simulator = std::move(*started);
        } else {
            auto text = "cannot start the built-in FOCAS simulator: " + started.error();
            core::module_logger("kelm_loom::adapters::focas")->error("FOCAS device '{}': {}", d.device.id, text);
            d.simulator = std::move(text);
        }
    }
    const bool has_real = has_real_device();
    std::optional<bool> loaded;  // set when a load was tried
    std::optional<std::string> load_failure;
    if (has_real) {
        if (auto path = effective_library_path(config_)) {
            load_failure = load_library(*path);
            loaded = !load_failure.has_value();
        }
    }
    // `loaded` unset means no load was tried, which in automatic mode also selects native. Library
    // mode stays off native even after a failed load, so `poll` keeps retrying; automatic mode
    // settles here and is not revisited until the next `start`.
    use_native_ = config_.mode == FocasMode::native || (config_.mode == FocasMode::automatic && loaded != true);
    if (use_native_) {
        if (config_.mode == FocasMode::automatic && load_failure)
            core::module_logger("kelm_loom::adapters::focas")
                ->warn("FOCAS adapter '{}': library unusable ({}); using the native client", name_, *load_failure);
        if (has_real)
            core::module_logger("kelm_loom::adapters::focas")
                ->info("FOCAS adapter '{}': native FOCAS/Ethernet client (beta, no Fanuc library)", name_);
    } else if (load_failure) {
        last_error_ = load_failure;
    }
    return {};
}

Result<void> FocasAdapter::stop() {
    for (auto& d : devices_) {
        auto slot = std::exchange(d.simulator, std::monostate{});
        if (auto* sim = std::get_if<std::unique_ptr<proto::SimulatorHandle>>(&slot); sim && *sim)
            proto::stop_focas_simulator(**sim);
        d.connected = false;
    }
    // Drops the adapter's share only; a read still running holds its own, and the library object
    // lives at least until that ends.
    library_.reset();
    connected_ = false;
    core::module_logger("kelm_loom::adapters::focas")->info("FOCAS adapter '{}' stopped", name_);
    return {};
}

Result<Records> FocasAdapter::poll() {
    // Done before any read starts, so a library that loads now serves this same poll. Until the
    // back-off has passed, the stored error answers for the devices that need the library.
    if (!use_native_ && has_real_device() && !library_ && (!next_library_attempt_ || now() >= *next_library_attempt_)) {
        if (auto path = effective_library_path(config_)) load_library(*path);
    }
    const std::string missing_library = library_error_.value_or("FOCAS2 library not loaded");
    const auto library = library_;

    struct Entry {
        std::optional<std::string> failure;
        std::shared_future<ReadOutcome> task;
        std::chrono::seconds outer{0};
    };
    std::vector<Entry> entries;
    entries.reserve(devices_.size());
    for (auto& d : devices_) {
        Entry e;
        std::string host = d.device.host;
        std::uint16_t port = d.device.port;
        bool via_library = false;
        if (const auto* err = std::get_if<std::string>(&d.simulator)) {
            e.failure = *err;
        } else if (const auto* sim = std::get_if<std::unique_ptr<proto::SimulatorHandle>>(&d.simulator)) {
            // A simulated device is read over loopback by the native client, even in library mode;
            // its configured host and port are not used.
            host = "127.0.0.1";
            port = (*sim)->port();
        } else if (!use_native_) {
            if (!library)
                e.failure = missing_library;
            else
                via_library = true;
        }
        // `exchange` returns the old value: true means an earlier read still holds the flag.
        // Tested last, because setting it for a device that has already failed would leave it set
        // with no guard to clear it.
        if (!e.failure && d.busy->exchange(true)) e.failure = "previous FOCAS poll still running";
        if (!e.failure) {
            const auto deadline = read_deadline(d.device.timeout_ms);
            auto guard = std::make_shared<BusyGuard>(d.busy);
            if (via_library) {
                e.task = run_detached<ReadOutcome>(
                    [library, device = d.device, guard] { return library->read_device(device); });
            } else {
                e.task = run_detached<ReadOutcome>([device = d.device, host, port, deadline, guard]() mutable {
                    return native_poll_task(device, host, port, deadline, std::move(guard));
                });
            }
            // One second more than the deadline given to the native task: `timeout_ms` 5000 makes
            // 15 s there and 16 s here. A library read is handed no deadline, so this wait is the
            // only bound set for it.
            e.outer = deadline + 1s;
        }
        entries.push_back(std::move(e));
    }

    // One stamp for all devices read in this poll, taken after the reads start and before the
    // waits.
    const auto poll_time = core::format_rfc3339_offset(core::Instant::now());
    Records records;
    records.reserve(devices_.size());
    std::vector<std::string> errors;
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        auto& d = devices_[i];
        auto& e = entries[i];
        ReadOutcome outcome = std::unexpected(e.failure.value_or(""));
        if (!e.failure) {
            if (!bounded_wait(options_.wait, e.outer, e.task)) {
                // The task is left running and keeps its busy flag, so following polls refuse the
                // device until it ends.
                outcome = std::unexpected("FOCAS read timed out after " + format_seconds(e.outer));
            } else {
                try {
                    outcome = e.task.get();
                } catch (...) {
                    outcome = std::unexpected("poll task failed: " + exception_text(std::current_exception()));
                }
            }
        }
        if (!outcome) {
            const auto& text = outcome.error();
            core::module_logger("kelm_loom::adapters::focas")->warn("FOCAS device {} failed: {}", d.device.id, text);
            d.connected = false;
            d.last_error = text;
            errors.push_back(fmt::format("{}: {}", d.device.id, text));
            // A failed device still yields a record, which keeps one record per device in
            // configured order; its `data_points` does not grow.
            records.push_back(core::offline_record("focas", d.device.id, d.device.name, text));
            continue;
        }
        records.push_back(reading_record(d.device, *outcome));
        d.connected = true;
        d.last_error.reset();
        d.last_read = poll_time;
        ++d.data_points;
        ++data_points_;
        ++succeeded;
    }
    if (devices_.empty()) {
        connected_ = true;
        last_error_.reset();
    } else {
        connected_ = succeeded > 0;
        // Left alone when every device fails, so it keeps the time of the last poll that read
        // something.
        if (succeeded > 0) last_read_ = poll_time;
        const auto joined = fmt::format("{}", fmt::join(errors, "; "));
        if (errors.empty())
            last_error_.reset();
        else if (succeeded == 0)
            last_error_ = "all devices failed: " + joined;
        else
            last_error_ = fmt::format("{}/{} devices failed: {}", errors.size(), devices_.size(), joined);
    }
    return records;
}

AdapterDescriptor FocasAdapter::descriptor() const {
    return AdapterStatus{"focas", name_, connected_, last_read_, last_error_, data_points_};
}

std::vector<DeviceDescriptor> FocasAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    out.reserve(devices_.size());
    for (const auto& d : devices_)
        out.push_back(AdapterStatus{"focas", d.device.id, d.connected, d.last_read, d.last_error, d.data_points});
    return out;
}

}  // namespace kelm::sources::focas
