// The printers API: the printers with their live state, the job log, a live
// status query, a manual job, and adding, replacing, removing and importing
// printers while the service runs. Each service takes plain values and
// reaches the running printer registry itself, so the routes and the tools
// share them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "core/record.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::api::routes {

// The job log query string; every key optional.
struct PrinterJobsQuery {
    std::optional<std::string> printer;
    std::optional<std::uint64_t> invocation;
    std::optional<std::int64_t> before;
    std::optional<std::uint64_t> limit;
};

// The body of a manual job: logical names, as a flow's printer node gives.
struct PrintJobBody {
    std::optional<std::string> message;
    std::map<std::string, std::string> fields;
    std::optional<std::string> counter;
};

// Rows a job log read returns when the caller names no limit, and at most.
inline constexpr std::uint64_t kDefaultJobRows = 100;
inline constexpr std::uint64_t kMaxJobRows = 1000;

// {"ok":false,"printer","status","error"} with the status of the error's
// kind: transport and rejected 502, timeout 504, invalid 422, unavailable 404.
ApiReply printer_error_reply(std::string_view id, const printer::PrinterError& error);

ApiReply printers_list();
ApiReply printers_lines();
ApiReply printers_get(const std::string& id);
// Blocking: reads the job log.
ApiReply printers_jobs(const PrinterJobsQuery& query);
// Blocking: saves the run-time printers file.
ApiReply printers_upsert(const std::string& id, nlohmann::json body);
ApiReply printers_remove(const std::string& id);
boost::asio::awaitable<ApiReply> printers_status(std::string id);
boost::asio::awaitable<ApiReply> printers_run_job(std::string id, PrintJobBody job);

// Where `printers_status` and `printers_run_job` run: a strand of its own on
// the registry's worker runtime, since a call races the worker's answer
// against a timer and the loser is cancelled from the winner's completion.
// The 503 reply while the registry is not running.
std::expected<boost::asio::any_io_executor, ApiReply> printer_call_executor();

// What an import would create, update and refuse.
struct ImportProblem {
    std::optional<std::string> id;
    std::string message;
};
struct ImportPlan {
    std::vector<std::string> create, update;
    std::vector<ImportProblem> errors;
};
ImportPlan plan_printer_import(const printer::PrinterRegistry& registry,
                               const std::vector<printer::PrinterConfig>& definitions);
nlohmann::json import_plan_json(const ImportPlan& plan);

// Blocking: all or nothing. `content_type` chooses JSON or YAML.
ApiReply printers_import(std::optional<std::string_view> content_type, bool dry_run, std::string_view body);

class RouteMount;
void mount_printers_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {
template <>
struct RecordInfo<api::routes::PrintJobBody> {
    using C = api::routes::PrintJobBody;
    static constexpr std::string_view name = "PrintJob";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("message", &C::message), field("fields", &C::fields), field("counter", &C::counter)};
};
extern template Result<api::routes::PrintJobBody> read_value<api::routes::PrintJobBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core
