// The push client as a sink: endpoint check, asset stamp, preprocessing,
// then the non-waiting hand-off or the wait for the stored confirmation;
// and the client's start with its store-and-forward queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "sinks/push/preprocess.hpp"
#include "sinks/push/push_protocol.hpp"
#include "sinks/push/push_settings.hpp"
#include "sinks/push/push_worker.hpp"
#include "sinks/sink.hpp"

namespace kelm::sinks::push_client {

class PushClient;

// The tag mapping table as the push sink reads it. Its owner answers under
// its own read lock.
class AssetMapping {
public:
    virtual ~AssetMapping() = default;
    // The first entry whose key is at or after `key` in byte order: its key
    // and asset id; none past the end.
    virtual std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const = 0;
};

struct LockedPreprocessor {
    explicit LockedPreprocessor(push::PreProcessConfig config) : preprocessor(std::move(config)) {}
    std::mutex mutex;
    push::Preprocessor preprocessor;
};

// The asset of (source, machine id): the first mapping key at or after
// "{source}:{machine id}:" that begins with it, when its asset is not empty.
std::optional<std::string> resolved_asset_id(const AssetMapping& mapping, std::string_view source,
                                             std::string_view machine_id);

class PushSink final : public Sink {
public:
    // `mapping` and `preprocessor` may be null.
    PushSink(std::shared_ptr<PushClient> client, std::shared_ptr<const AssetMapping> mapping = nullptr,
             std::shared_ptr<LockedPreprocessor> preprocessor = nullptr);

    SinkKind kind() const override { return SinkKind::push; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;
    std::optional<SinkHealth> status() const override;
    std::optional<std::chrono::milliseconds> full_retry_in() const override;

    const std::shared_ptr<PushClient>& client() const { return client_; }

private:
    std::shared_ptr<PushClient> client_;
    std::shared_ptr<const AssetMapping> mapping_;
    std::shared_ptr<LockedPreprocessor> preprocessor_;
};

// What the push client starts from: the `connector` section's push part.
struct PushStart {
    push::PushSettings settings;
    std::optional<push::PushQueueConfig> queue;
    // Where `push_queue.db` lives.
    std::filesystem::path data_dir;
    secrets::MasterKeyRef master_key;
    // Raised for each row the push endpoint refuses for good; may be empty.
    std::function<void(const push::PushDeadLetterEvent&)> dead_letter_alert;
};

// Opens the durable queue when `queue` enables it (an error when its file
// cannot be opened) and starts the client; logs which queue it runs on.
Result<std::shared_ptr<PushClient>> start_push_client(PushStart start);

}  // namespace kelm::sinks::push_client
