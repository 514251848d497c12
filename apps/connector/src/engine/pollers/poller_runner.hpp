// The flow's polled sources at run time (SFTP folders, IMAP mailboxes): one
// loop per deployed source that waits for its timer and runs one poll; the
// delivery of a batch of records into the flow engine, waiting until each
// settled; and the poller status board the connectors API reads. What a
// source fetches and how it marks items taken is the source's own: it plugs
// in through `PolledSources`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "engine/schedule/runner_clock.hpp"
#include "sources/poll/poll_report.hpp"
#include "sources/poll/poll_source.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::pipeline::pollers {

using sources::poll::DeliveryTally;
using sources::poll::PollReport;

using PollSpec = sources::poll::PollSourceSpec;

// "sftp" or "imap".
std::string_view poll_kind_text(sources::poll::PollKind kind);
// "every {}s" or "cron '{}' ({})".
std::string schedule_description(const PollSpec& spec);

struct PollerStatus {
    std::string node_id;
    std::string id;
    std::string schedule;
    std::optional<PollReport> last;
    std::string kind;
    std::uint64_t polls = 0;
    bool running = false;
    bool operator==(const PollerStatus&) const = default;
};

std::map<std::string, PollerStatus> poller_statuses();

// The deployed polled sources in route order; sources that fail their
// check are left out.
std::vector<PollSpec> collect_poll_specs(const PipelineExecutor& executor);

struct PollerTask {
    static constexpr std::chrono::minutes kSettleLimit{10};
    // Submits the records one after another as frames of (kind, id) and
    // waits for all of them at once, each at most `settle_limit`; a refusal
    // stops the batch and is the result.
    static boost::asio::awaitable<Result<DeliveryTally>> run(std::vector<nlohmann::json> records,
                                                             std::shared_ptr<PipelineExecutor> executor,
                                                             std::string kind, std::string id,
                                                             std::chrono::milliseconds settle_limit = kSettleLimit);
};

// What a poll calls of the file and mail sources. Each fills the report's
// counters and notes and delivers its records through `PollerTask::run`;
// an error text fails the poll. Unset: the kind cannot be polled in this
// build, and the poll fails saying so.
struct PolledSources {
    using Poll = std::function<boost::asio::awaitable<Result<void>>(const PollSpec&, std::shared_ptr<PipelineExecutor>,
                                                                    PollReport&)>;
    Poll sftp;
    Poll imap;
};
void install_polled_sources(PolledSources sources);

// One poll of a source: the status entry marked running, the source polled,
// the outcome logged and kept as the entry's last report. A poll of a node
// that is being polled waits for that poll to end first.
boost::asio::awaitable<PollReport> run_source_poll(std::shared_ptr<PipelineExecutor> executor, PollSpec spec);

struct PollerRunnerOptions {
    std::shared_ptr<schedule::RunnerClock> clock = schedule::system_runner_clock();
};

class PollerRunner {
public:
    static constexpr std::chrono::seconds kFirstPollDelay{3};
    static constexpr std::chrono::seconds kFallbackDelay{60};

    // Run it on a strand (see spawn_poller_runner). Keeps one loop per
    // deployed polled source; ends, aborting every loop, when the deploy
    // notifications end.
    static boost::asio::awaitable<void> run(std::shared_ptr<PipelineExecutor> executor,
                                            PollerRunnerOptions options = {});
    static boost::asio::awaitable<void> poll_loop(PollSpec spec, std::shared_ptr<PipelineExecutor> executor,
                                                  PollerRunnerOptions options);
    // The wait after a poll that ended at `now`: the interval, or until the
    // next cron fire time (60 s when the cron or zone is unusable or has
    // none left).
    static std::chrono::milliseconds next_delay(const PollSpec& spec, std::chrono::system_clock::time_point now);
};

void spawn_poller_runner(const boost::asio::any_io_executor& runtime, std::shared_ptr<PipelineExecutor> executor);

}  // namespace kelm::pipeline::pollers
