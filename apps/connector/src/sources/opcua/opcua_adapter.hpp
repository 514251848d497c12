// The OPC UA client adapter "opcua-main": one session per endpoint through
// our own OPC UA stack, opened on the first due read and after a back-off
// when it fails. `mode: poll` reads in chunks of `max_nodes_per_read`, one
// record (or one offline record) per endpoint and interval; `mode: subscribe`
// opens one subscription with a monitored item per node and hands on the
// records its notifications built, falling back to polled reads while the
// server refuses the subscription.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <opcua/client.hpp>
#include <opcua/pki.hpp>

#include "sources/opcua/opcua_record.hpp"
#include "sources/opcua/opcua_settings.hpp"
#include "sources/opcua/subscription_buffer.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::opcua {

struct SubscriptionPollMode {};
struct SubscriptionWanted {};
struct SubscriptionSubscribed {
    std::chrono::nanoseconds silence_timeout;
};
struct SubscriptionRefused {
    std::string text;
    SteadyTime retry_at;
};
using SubscriptionState =
    std::variant<SubscriptionPollMode, SubscriptionWanted, SubscriptionSubscribed, SubscriptionRefused>;

struct OpcuaEndpointState {
    std::shared_ptr<const OpcuaEndpoint> settings;
    std::vector<::kelm::opcua::ReadValueId> read_items;
    std::optional<std::string> config_error;
    SubscriptionState subscription_state = SubscriptionPollMode{};
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    // Held to the clock's range.
    std::chrono::steady_clock::duration request_timeout{std::chrono::milliseconds(5000)};
    std::chrono::steady_clock::duration connect_timeout{std::chrono::milliseconds(10000)};
    std::chrono::steady_clock::duration interval{std::chrono::milliseconds(1000)};
    std::chrono::milliseconds subscribe_retry_delay{60000};
    std::optional<SteadyTime> last_attempt;
    std::optional<SteadyTime> next_connect_attempt;
    std::unique_ptr<::kelm::opcua::Client> session;
    std::size_t read_size = 100;
    std::uint64_t data_points = 0;
    std::shared_ptr<SubscriptionBuffer> subscription_buffer;
    std::uint32_t connect_failures = 0;
    bool connected = false;

    static OpcuaEndpointState create(const OpcuaEndpoint& endpoint);
    // The refusal text of a Refused subscription and the last error joined
    // as "{}; {}", or whichever exists.
    std::optional<std::string> status_text() const;
};

// How creating a subscription ended: a refusal falls back to polled reads,
// a failure closes the session.
struct SubscribeOutcome {
    enum class Kind : std::uint8_t { success, refusal, failure } kind = Kind::success;
    std::string text;
    bool operator==(const SubscribeOutcome&) const = default;
};

// A subscription service call that ended badly: "{} timed out" when its wait
// ran out, "{} failed: {}" for a status of a broken session or connection,
// else the refusal "{}: {}" with the status name.
SubscribeOutcome judge_subscribe_call(std::string_view operation, const ::kelm::opcua::UaError& error, bool waited_out);

// The silence after which a subscription counts as lost: the revised
// publishing interval (ms) × 3 × max(keep-alive count, 1), but at least 10 s
// (also for a reply that is no number); one past what the clock holds never
// comes.
std::chrono::nanoseconds subscription_silence(double revised_ms, std::uint32_t keep_alive);

// `span` after `from`, held to the clock's range: a time-out of centuries is
// "never", not a deadline that wrapped into the past.
SteadyTime opcua_deadline(std::chrono::steady_clock::duration span, SteadyTime from = std::chrono::steady_clock::now());

// 1, 2, 4, 8, 16, then 30 s after the n-th failed connection attempt.
std::chrono::milliseconds opcua_reconnect_backoff(std::uint32_t failures);

class OpcuaAdapter : public SourceAdapter {
public:
    using Clock = std::function<SteadyTime()>;

    // `pki_dir` is the certificate store, "pki" under the data directory.
    explicit OpcuaAdapter(const std::vector<OpcuaEndpoint>& endpoints, Clock clock = {},
                          std::filesystem::path pki_dir = "pki");
    ~OpcuaAdapter() override;

    std::string name() const override { return "opcua-main"; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    std::vector<OpcuaEndpointState>& endpoints() { return endpoints_; }

    Result<void> ensure_session(OpcuaEndpointState& state);
    void close_session(OpcuaEndpointState& state);
    std::optional<core::CanonicalMachineData> read_endpoint(OpcuaEndpointState& state);
    Records poll_subscription(OpcuaEndpointState& state);
    core::CanonicalMachineData opcua_offline_record(OpcuaEndpointState& state, const std::string& text);
    std::optional<core::CanonicalMachineData> throttled_offline_record(OpcuaEndpointState& state,
                                                                       const std::string& text);

    const std::filesystem::path& pki_dir() const { return pki_dir_; }

private:
    SubscribeOutcome create_subscription(OpcuaEndpointState& state);
    // The certificate store, opened (and the instance certificate made) on first use.
    Result<std::shared_ptr<const ::kelm::opcua::CertificateStore>> certificate_store();

    std::vector<OpcuaEndpointState> endpoints_;
    Clock clock_;
    std::filesystem::path pki_dir_;
    std::shared_ptr<const ::kelm::opcua::CertificateStore> pki_;
};

}  // namespace kelm::sources::opcua
