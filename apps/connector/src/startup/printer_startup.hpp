// The printers in the service's life: started after the OPC UA server and
// the assurance settings, with the line-assurance engine (installed in the
// registry and published in its slot) and the job log's daily retention;
// line assurance's own tasks start with the active instance and end here;
// released in the ordered shutdown once the flow
// engine has run out, so queued jobs still reach their printers.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kelm::config {
struct AppConfig;
}

namespace kelm::startup {

class PrinterServices {
public:
    // Never fails: what cannot start is logged and left out.
    static std::unique_ptr<PrinterServices> start(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                                                  const boost::asio::any_io_executor& runtime,
                                                  const boost::asio::any_io_executor& blocking);
    ~PrinterServices();
    // Stops the upkeep tasks and empties the registry slot; the workers serve
    // what is queued and end. Idempotent.
    void shutdown();
    // Shuts down and starts again, reading the printers' files as they are
    // now: a standby being promoted takes over what the active node changed.
    void restart(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                 const boost::asio::any_io_executor& runtime, const boost::asio::any_io_executor& blocking);

private:
    struct Tasks;
    explicit PrinterServices(std::shared_ptr<Tasks> tasks);
    // Shared with the tasks' completions: a cancelled task still touches its
    // signal after `shutdown` returns, so the signals live until both end.
    std::shared_ptr<Tasks> tasks_;
};

}  // namespace kelm::startup
