#include "nodes/printing/printer_node.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "nodes/printing/node_step.hpp"
#include "nodes/printing/print_jobs.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/values/record_path.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::pipeline::nodes::printing {

namespace {

namespace asio = boost::asio;
using kelm::printer::JobReport;
using kelm::printer::PrinterErrorKind;
using kelm::printer::PrinterRegistry;
using kelm::printer::PrinterResult;

constexpr std::string_view kPrinterKind = "printer";
constexpr std::string_view kNoRegistry = "printer registry is not running in this connector";

nlohmann::json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The ids of the enabled printers of `line`, in id order.
std::vector<std::string> enabled_on_line(const PrinterRegistry& registry, const std::string& line) {
    std::vector<std::string> ids;
    for (const auto& snapshot : registry.snapshots())
        if (snapshot.config.enabled && snapshot.config.line == line) ids.push_back(snapshot.config.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The jobs, by the one target the settings give, or why there are none.
// A line target needs the registry (the caller checked it is there).
std::expected<std::vector<PrintJob>, std::string> collect_jobs(const printer::PrinterNodeSpec& spec,
                                                                const nlohmann::json& record,
                                                                const PrinterRegistry* registry) {
    using Refused = std::unexpected<std::string>;
    std::vector<PrintJob> jobs;
    if (spec.jobs_from) {
        const auto* array = values::value_at_path(record, *spec.jobs_from);
        if (array == nullptr) return Refused(fmt::format("no `{}` in the record", *spec.jobs_from));
        if (!array->is_array()) return Refused(fmt::format("`{}` is not an array of jobs", *spec.jobs_from));
        if (array->size() > kMaxPrintJobs)
            return Refused(fmt::format("{} jobs exceed the limit of {}", array->size(), kMaxPrintJobs));
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto job = job_from_entry((*array)[i]);
            if (!job) return Refused(fmt::format("{}[{}]: {}", *spec.jobs_from, i, job.error().message));
            jobs.push_back(std::move(*job));
        }
        return jobs;
    }
    std::vector<std::string> printers;
    if (spec.line) {
        const std::string rendered = render_text_template(*spec.line, record);
        const std::string line(core::trim_unicode(rendered));
        if (line.empty()) return Refused("line rendered empty");
        printers = enabled_on_line(*registry, line);
        if (printers.empty()) return Refused(fmt::format("no enabled printer is on line '{}'", line));
        if (printers.size() > kMaxPrintJobs)
            return Refused(
                fmt::format("{} printers on line '{}' exceed the limit of {}", printers.size(), line, kMaxPrintJobs));
    } else {
        auto id = render_text_template(spec.printer.value_or(""), record);
        if (id.empty()) return Refused("printer id rendered empty");
        printers.push_back(std::move(id));
    }
    auto parts = shared_job_parts(spec, record);
    if (!parts) return Refused(parts.error().message);
    for (auto& id : printers) {
        PrintJob job = *parts;
        job.printer = std::move(id);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// What a dry run records and answers instead of printing.
struct DryRun {
    nlohmann::json effect = nlohmann::json::array();
    nlohmann::json printers = nlohmann::json::array();
};

DryRun dry_run_of(const std::vector<PrintJob>& jobs, const std::vector<PrintTrace>& traces) {
    DryRun out;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto& j = jobs[i];
        const auto trace = print_trace_json(traces[i]);
        out.effect.push_back({{"printer", j.printer},
                              {"message", opt(j.message)},
                              {"fields", j.fields},
                              {"counter", opt(j.counter)},
                              {"trace", trace}});
        out.printers.push_back({{"printer_id", j.printer},
                                {"status", "dry_run"},
                                {"detail", ""},
                                {"duration_ms", 0},
                                {"message", opt(j.message)},
                                {"fields", j.fields},
                                {"counter", opt(j.counter)},
                                {"trace", trace}});
    }
    return out;
}

// One record's jobs on their way to the registry.
struct JobBatch {
    std::shared_ptr<PrinterRegistry> registry;
    const std::vector<PrintJob>& jobs;
    const std::vector<PrintTrace>& traces;
    std::string source;
    std::int64_t invocation_id = 0;
    std::chrono::milliseconds budget{0};
};

// Every job at once; each outcome lands in its own slot, so they come back
// in job order whatever order they finish in.
asio::awaitable<std::vector<PrinterResult<JobReport>>> submit_all(const JobBatch& batch) {
    const auto count = batch.jobs.size();
    const auto executor = co_await asio::this_coro::executor;
    auto outcomes = std::make_shared<std::vector<std::optional<PrinterResult<JobReport>>>>(count);
    // Completions may land on any thread of the runtime.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(executor, count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& job = batch.jobs[i];
        const auto& trace = batch.traces[i];
        kelm::printer::JobRequest request{job.message, job.counter, job.fields};
        kelm::printer::JobContext context;
        context.invocation_id = batch.invocation_id;
        context.source = batch.source;
        context.mask = trace.mask;
        context.order = trace.order;
        context.batch = trace.batch;
        context.lot = trace.lot;
        context.product = trace.product;
        context.code = trace.code;
        context.timeout = batch.budget;
        auto submit = [](std::shared_ptr<PrinterRegistry> reg, std::string id, kelm::printer::JobRequest request,
                         kelm::printer::JobContext job_context) -> asio::awaitable<PrinterResult<JobReport>> {
            co_return co_await reg->submit(std::move(id), std::move(request), std::move(job_context));
        };
        asio::co_spawn(executor, submit(batch.registry, job.printer, std::move(request), std::move(context)),
                       [outcomes, done, i](std::exception_ptr e, PrinterResult<JobReport> r) {
                           if (e) {
                               r = std::unexpected(kelm::printer::PrinterError{PrinterErrorKind::unavailable,
                                                                               "printer job ended abnormally"});
                           }
                           (*outcomes)[i] = std::move(r);
                           done->try_send(boost::system::error_code{});
                       });
    }
    for (std::size_t i = 0; i < count; ++i) co_await done->async_receive(asio::use_awaitable);
    std::vector<PrinterResult<JobReport>> out;
    out.reserve(count);
    for (auto& outcome : *outcomes) out.push_back(std::move(*outcome));
    co_return out;
}

}  // namespace

std::chrono::milliseconds print_budget(std::chrono::steady_clock::time_point deadline,
                                       std::chrono::steady_clock::time_point now,
                                       std::optional<std::uint64_t> timeout_ms) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) - kDeadlineMargin;
    if (left < std::chrono::milliseconds::zero()) left = std::chrono::milliseconds::zero();
    // Compared unsigned: a timeout_ms past the signed range is no bound.
    if (timeout_ms && *timeout_ms < static_cast<std::uint64_t>(left.count()))
        left = std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
    return left;
}

RegistryLookup running_printer_registry() {
    return []() -> std::shared_ptr<PrinterRegistry> {
        auto registry = kelm::printer::printer_registry();
        return registry ? *registry : nullptr;
    };
}

PrinterNode::PrinterNode(printer::PrinterNodeSpec spec, RegistryLookup registry)
    : spec_(std::move(spec)), registry_(std::move(registry)) {}

asio::awaitable<records::NodeOutcome> PrinterNode::process(records::Frame frame, records::StepContext& ctx) const {
    const auto registry = registry_ ? registry_() : nullptr;
    const bool line_target = !spec_.jobs_from && spec_.line;
    if (!registry && line_target)
        co_return step_failed(std::move(frame), spec_.id, kPrinterKind, std::string(kNoRegistry), false);
    const nlohmann::json& record = frame.value.get();
    auto jobs = collect_jobs(spec_, record, registry.get());
    if (!jobs)
        co_return step_failed(std::move(frame), spec_.id, kPrinterKind,
                              fmt::format("printer node '{}': {}", spec_.id, jobs.error()), false);
    const auto traces = build_job_traces(spec_, record, jobs->size());

    if (ctx.recorder != nullptr) {
        auto dry = dry_run_of(*jobs, traces);
        ctx.recorder->record_sink_effect(spec_.id, kPrinterKind, nlohmann::json{{"jobs", std::move(dry.effect)}});
        co_return step_passed(std::move(frame), spec_.id, kPrinterKind, "printer_result",
                              fmt::format("dry run: would send {} printer job(s)", jobs->size()),
                              nlohmann::json{{"ok", true}, {"dry_run", true}, {"printers", std::move(dry.printers)}});
    }
    if (!registry) co_return step_failed(std::move(frame), spec_.id, kPrinterKind, std::string(kNoRegistry), false);
    if (jobs->empty())
        co_return step_passed(std::move(frame), spec_.id, kPrinterKind, "printer_result", "no printer jobs",
                              nlohmann::json{{"ok", true}, {"printers", nlohmann::json::array()}});

    JobBatch batch{registry, *jobs, traces};
    batch.source = fmt::format("{}:{}", frame.source, frame.machine_id);
    batch.invocation_id = static_cast<std::int64_t>(frame.invocation_id);
    batch.budget = print_budget(ctx.deadline, std::chrono::steady_clock::now(), spec_.timeout_ms);
    const auto outcomes = co_await submit_all(batch);

    nlohmann::json entries = nlohmann::json::array();
    std::vector<std::string> failures;
    bool retryable = false;
    for (std::size_t i = 0; i < jobs->size(); ++i) {
        const auto& outcome = outcomes[i];
        const auto& printer = (*jobs)[i].printer;
        if (outcome) {
            entries.push_back({{"printer_id", printer},
                               {"status", "ok"},
                               {"detail", fmt::format("{}", fmt::join(outcome->steps, "; "))},
                               {"duration_ms", outcome->duration_ms},
                               {"log_id", outcome->log_id ? nlohmann::json(*outcome->log_id) : nlohmann::json(nullptr)},
                               {"confirmation", outcome->confirmation},
                               {"verify", outcome->verify}});
        } else {
            failures.push_back(fmt::format("{}: {}", printer, outcome.error().text()));
            const auto kind = outcome.error().kind;
            retryable = retryable || kind == PrinterErrorKind::transport || kind == PrinterErrorKind::timeout;
        }
    }
    if (!failures.empty()) {
        co_return step_failed(
            std::move(frame), spec_.id, kPrinterKind,
            fmt::format("{} of {} printer job(s) failed: {}", failures.size(), jobs->size(), fmt::join(failures, "; ")),
            retryable);
    }
    co_return step_passed(std::move(frame), spec_.id, kPrinterKind, "printer_result",
                          fmt::format("{} printer job(s) ok", jobs->size()),
                          nlohmann::json{{"ok", true}, {"printers", std::move(entries)}});
}

}  // namespace kelm::pipeline::nodes::printing
