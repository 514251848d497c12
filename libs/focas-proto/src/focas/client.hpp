// One FOCAS/Ethernet session with one CNC control. Calls block the calling
// thread for at most their time bound; any number of threads may share a
// session, and exchanges queue behind each other on the connection lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "focas/capture.hpp"
#include "focas/codec.hpp"
#include "focas/functions.hpp"

namespace kelm::focas {

class TcpStream;

struct OpenFailure {
    FocasError error;
    std::vector<CaptureExchange> exchanges;
};

// The outcome of one part of a combined read.
template <typename T>
using Reading = std::expected<T, ReadFailure>;

enum class PositionKind : std::int32_t { Absolute = 4, Machine = 1, Relative = 6, DistanceToGo = 7 };

struct ExtendedRequest {
    std::vector<std::uint32_t> macros;
    bool servo_load = false;
    bool program_name = false;
};

struct SnapshotPositions {
    Reading<std::vector<AxisName>> axes;
    Reading<std::vector<std::optional<double>>> absolute, machine, relative, distance_to_go;
};

struct MachineSnapshot {
    Reading<StatInfo> status;
    SnapshotPositions positions;
    Reading<std::optional<double>> feed_rate;
    Reading<std::optional<double>> spindle_speed;
    Reading<ProgramNumbers> programs;
    Reading<std::int32_t> sequence_number;
    Reading<std::uint32_t> alarm_bits;
};

struct ExtendedSnapshot {
    std::optional<Reading<std::vector<std::optional<double>>>> servo_load;
    std::optional<Reading<std::string>> program_name;
    std::vector<Reading<MacroValue>> macros;
};

class FocasClient {
public:
    static std::expected<std::shared_ptr<FocasClient>, OpenFailure> open(const std::string& host, std::uint16_t port,
                                                                         std::uint64_t connect_timeout_ms,
                                                                         std::uint64_t request_timeout_ms,
                                                                         bool capture);
    ~FocasClient();
    FocasClient(const FocasClient&) = delete;
    FocasClient& operator=(const FocasClient&) = delete;

    FocasResult<FocasFrame> exchange(const FocasFrame& request, std::chrono::milliseconds bound);
    FocasResult<void> close();
    void disconnect();
    bool is_connected() const { return connected_.load(); }
    std::optional<SysInfo> sysinfo_snapshot() const;
    void set_capture_label(std::string label) { capture_.set_label(std::move(label)); }
    std::vector<CaptureExchange> take_capture() { return capture_.take(); }

    FocasResult<Bytes> request(const RequestSubPacket& call, std::string_view function_name);
    FocasResult<std::vector<ResponseSubPacket>> request_batch(std::span<const RequestSubPacket> calls);
    FocasResult<SysInfo> read_sysinfo();

    // Typed reads.
    FocasResult<StatInfo> read_statinfo();
    FocasResult<std::vector<AxisName>> read_axis_names();
    FocasResult<std::vector<std::optional<double>>> read_positions(PositionKind kind);
    FocasResult<std::optional<double>> read_actual_feed();
    FocasResult<std::optional<double>> read_spindle_speed();
    FocasResult<std::vector<std::optional<double>>> read_servo_load();
    FocasResult<ProgramNumbers> read_program_numbers();
    FocasResult<std::int32_t> read_sequence_number();
    FocasResult<std::string> read_program_name();
    FocasResult<ExecutingBlock> read_executing_block(std::uint16_t characters);
    FocasResult<std::vector<ProgramEntry>> read_program_list();
    FocasResult<std::uint32_t> read_alarm_bits();
    FocasResult<std::vector<CncAlarm>> read_alarm_messages(std::int32_t alarm_type, std::uint16_t max_messages,
                                                           std::uint16_t text_length, bool with_texts);
    FocasResult<std::vector<MacroValue>> read_macro_range(std::uint32_t first, std::uint32_t last);
    FocasResult<std::vector<ParameterValue>> read_param_data(std::uint32_t first, std::uint32_t last, std::int32_t axis,
                                                             bool diagnosis);
    FocasResult<std::vector<PmcValue>> read_pmc_range(std::uint8_t area, std::uint8_t size_code, std::uint32_t first,
                                                      std::uint32_t count);
    FocasResult<MachineSnapshot> read_status();
    FocasResult<ExtendedSnapshot> read_macros(const ExtendedRequest& request);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    FocasClient(std::string host, std::uint16_t port, std::uint64_t connect_timeout_ms,
                std::uint64_t request_timeout_ms, std::unique_ptr<TcpStream> stream, bool capture);

    FocasResult<std::vector<std::optional<double>>> read_axis_values(const RequestSubPacket& values_call,
                                                                     std::string_view name);

    std::string host_;
    std::uint16_t port_;
    std::uint64_t connect_timeout_ms_;
    std::uint64_t request_timeout_ms_;
    std::mutex connection_mutex_;
    std::unique_ptr<TcpStream> connection_;
    mutable std::mutex sysinfo_mutex_;
    std::optional<SysInfo> sysinfo_;
    CaptureLog capture_;
    std::atomic<bool> connected_{true};
};

}  // namespace kelm::focas
