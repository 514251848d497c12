/*
 * Renders a scanned code and its scope from the record, submits them to line assurance and turns
 * the answer into a step that passes or fails. The engine is fetched through a lookup function
 * while a record is processed, so the node itself holds no engine. The order of the checks
 * matters: an empty code fails first, a dry run ends next, and the engine is looked up after both.
 * The verdict goes onto the record before `fail_on` decides the outcome.
 */
#include "nodes/printing/verify_node.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/trace_status.hpp"
#include "nodes/printing/node_step.hpp"
#include "nodes/printing/print_jobs.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/records/trace_step.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::pipeline::nodes::printing {

namespace {

namespace asio = boost::asio;
using kelm::printer::ScanMismatch;
using kelm::printer::ScanOutcome;
using kelm::printer::ScanUnexpected;
using kelm::printer::ScanVerified;

constexpr std::string_view kVerifyKind = "verify";

// An unset template and one that renders blank both give nullopt, so a scan never carries an empty
// scope text.
std::optional<std::string> scope(const std::optional<std::string>& t, const nlohmann::json& record) {
    if (!t) return std::nullopt;
    const auto text = render_text_template(*t, record);
    const auto trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// The registry is asked at each call of the returned function, not when the node is built. No
// registry, no engine and a disabled engine all come back as null, which process reports as one
// failure.
AssuranceLookup running_line_assurance() {
    return []() -> std::shared_ptr<kelm::printer::LineAssurance> {
        auto registry = kelm::printer::printer_registry();
        if (!registry) return nullptr;
        auto engine = (*registry)->assurance();
        if (!engine || !engine->enabled()) return nullptr;
        return engine;
    };
}

VerifyNode::VerifyNode(verify::VerifyNodeSpec spec, AssuranceLookup assurance, boost::asio::any_io_executor blocking)
    : spec_(std::move(spec)), assurance_(std::move(assurance)), blocking_(std::move(blocking)) {}

asio::awaitable<records::NodeOutcome> VerifyNode::process(records::Frame frame, records::StepContext& ctx) const {
    const nlohmann::json& record = frame.value.get();
    // The trimmed text is copied within the same expression that renders it, while the rendered
    // temporary is still alive.
    const std::string code(core::trim_unicode(render_text_template(spec_.code, record)));
    kelm::printer::ScanInput scan{code, scope(spec_.printer, record), scope(spec_.line, record),
                                  scope(spec_.scanner, record)};
    if (code.empty())
        co_return step_failed(std::move(frame), spec_.id, kVerifyKind,
                              fmt::format("verify node '{}': the code template rendered empty", spec_.id));
    // A recorder marks a dry run. Leaving before the lookup lets it pass even when line assurance
    // is not running.
    if (ctx.recorder != nullptr) {
        co_return step_passed(std::move(frame), spec_.id, kVerifyKind, "verify_result", "dry run: scan not submitted",
                              nlohmann::json{{"result", "dry_run"}, {"code", code}});
    }
    const auto engine = assurance_ ? assurance_() : nullptr;
    if (!engine)
        co_return step_failed(std::move(frame), spec_.id, kVerifyKind,
                              "print verification is not running in this connector");

    // The job owns the engine pointer and the scan, so the engine stays alive while the job
    // exists. `code` was copied into the scan and remains usable for the results below.
    const auto job = [engine, scan = std::move(scan)] { return engine->on_scan(scan); };
    std::optional<ScanOutcome> outcome;
    std::optional<std::string> task_failure;
    try {
        if (blocking_) {
            outcome = co_await records::on_pool(blocking_, job);
        } else {
            outcome = job();
        }
    } catch (const std::exception& e) {
        task_failure = e.what();
    }
    // Past this return `outcome` holds a value, which the dereferences below rely on.
    if (task_failure)
        co_return step_failed(std::move(frame), spec_.id, kVerifyKind,
                              fmt::format("verify node '{}': {}", spec_.id, *task_failure));

    std::string verdict;
    nlohmann::json result;
    if (const auto* v = std::get_if<ScanVerified>(&*outcome)) {
        verdict = "verified";
        result = {{"result", verdict}, {"code", code}, {"job_id", v->job_id}, {"printer_id", v->printer_id}};
    } else if (const auto* m = std::get_if<ScanMismatch>(&*outcome)) {
        verdict = "mismatch";
        result = {{"result", verdict},
                  {"code", code},
                  {"job_id", m->job_id},
                  {"printer_id", m->printer_id},
                  {"expected", m->expected}};
    } else {
        verdict = "unexpected";
        result = {{"result", verdict}, {"code", code}};
    }
    // A record that is not an object is left as it is. The write comes before the check, so a
    // failing frame carries the verdict too.
    if (frame.value->is_object()) frame.value.edit()["verify_result"] = result;
    // With `mismatch`, an unexpected scan still passes; with `unmatched`, both "mismatch" and
    // "unexpected" fail.
    const bool fails = (spec_.fail_on == verify::VerifyFailOn::mismatch && verdict == "mismatch") ||
                       (spec_.fail_on == verify::VerifyFailOn::unmatched && verdict != "verified");
    if (fails)
        co_return step_failed(std::move(frame), spec_.id, kVerifyKind,
                              fmt::format("verify node '{}': scan '{}' was {}", spec_.id, code, verdict));
    // Traced before the frame is moved into the output.
    records::trace_node_step(frame, spec_.id, kVerifyKind, "out", model::TraceStatus::Ok, verdict);
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::printing
