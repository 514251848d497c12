// One generation: settings, prompt, the request, the answer, the check and
// the dry run; and the runner that gives each generation a thread.
#include "ai/transform_generator.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ai/transform_answer.hpp"
#include "ai/transform_prompt.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "dsl/dsl_program.hpp"
#include "net/http_client.hpp"
#include "nodes/http_auth/applied_auth.hpp"
#include "nodes/transform/transform_program_check.hpp"
#include "sandbox/js_oneshot.hpp"
#include "sandbox/js_thread.hpp"
#include "sandbox/script_check_places.hpp"

namespace kelm::ai {
namespace {

using pipeline::nodes::transform::ScriptLimits;
using pipeline::nodes::transform::TransformBackend;

// The logger is looked up on first use and kept for the life of the process.
const std::shared_ptr<spdlog::logger>& generator_log() {
    static const auto log = core::module_logger("kelm_loom::ai::codegen");
    return log;
}

// The default transform limits, whatever the configuration's say: a model's
// program is held to what a fresh installation would allow.
constexpr ScriptLimits kProofLimits{8, std::chrono::milliseconds(100)};
// How much of an upstream error body is quoted in the failure message.
constexpr std::size_t kExcerptBytes = 500;

GenerationError failed(std::string stage, std::string message) {
    return GenerationError{std::move(stage), std::move(message), std::nullopt};
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The model's answer text, or the upstream failure.
std::expected<std::string, GenerationError> ask_model(const AiConfig& config, const GenerationRequest& request,
                                                      std::uint64_t budget, const EndpointTimeouts& timeouts) {
    // The caller must have checked that api_key is set: it is dereferenced below without a test.
    auto options = net::client_builder();
    options.connect_timeout = timeouts.connect;
    options.request_timeout = timeouts.request;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return std::unexpected(failed("upstream", "request failed: " + client.error().message));

    net::HttpRequest http;
    http.method = "POST";
    http.url = trim_trailing_slashes(config.base_url) + "/chat/completions";
    // The client never logs headers, so the key stays out of every log.
    http.headers = {{"Authorization", "Bearer " + *config.api_key}, {"Content-Type", "application/json"}};
    // `budget` goes out as max_tokens and is compared with the reported usage further down; both
    // must be the same number for the cut-off test to hold.
    http.body = core::to_json_text(nlohmann::json{
        {"model", config.model}, {"max_tokens", budget}, {"temperature", 0.2}, {"messages", chat_messages(request)}});
    http.max_body_bytes = kModelAnswerMaxBytes;
    const net::HttpOutcome outcome = net::oversized_answer_as_empty((*client)->send(http));
    // The status came but its body could not be read (cut short, reset):
    // an error status is still the answer, and a good one a bad answer.
    if (!outcome.response && outcome.status_before_failure != 0) {
        const int status = outcome.status_before_failure;
        // With an error status the status is what gets reported, with nothing after the colon as
        // no body was read; with a 2xx status the failed read itself is the error.
        if (status < 200 || status > 299)
            return std::unexpected(failed("upstream", "upstream " + net::status_text(status) + ": "));
        return std::unexpected(failed("upstream", "bad upstream response: " + outcome.detail));
    }
    if (!outcome.response) {
        // A timeout gets the fixed text even when the client gave a detail, and so does any
        // failure without a detail.
        const std::string reason = outcome.failure == net::TransportFailure::timed_out || outcome.detail.empty()
                                       ? std::string(net::transport_failure_text(outcome.failure))
                                       : outcome.detail;
        return std::unexpected(failed("upstream", "request failed: " + reason));
    }
    const net::HttpResponse& response = *outcome.response;
    if (response.status < 200 || response.status > 299) {
        // Some gateways echo the credential they were given in an error body,
        // and that text goes to the caller and the log: the key is masked
        // before the excerpt is cut, so that one across the cut goes too.
        const std::string body = pipeline::http_auth::mask_value(core::utf8_lossy(response.body), {*config.api_key});
        return std::unexpected(failed(
            "upstream", "upstream " + net::status_text(response.status) + ": " + cut_marked(body, kExcerptBytes)));
    }
    // Tested after the status, so that an oversized error answer is still reported by its status.
    if (outcome.body_too_large) return std::unexpected(failed("upstream", "bad upstream response: " + outcome.detail));
    auto reply = core::parse_json_text(response.body);
    if (!reply) return std::unexpected(failed("upstream", "bad upstream response: " + reply.error().message));

    // Walks to choices[0].message.content, testing the type at each step, so a reply of another
    // shape ends as "no message content" instead of throwing. `choice` and `content` point into
    // `reply`, which must stay alive and unchanged until the return.
    const nlohmann::json* choice = nullptr;
    if (const auto choices = reply->find("choices");
        reply->is_object() && choices != reply->end() && choices->is_array() && !choices->empty())
        choice = &choices->front();
    const nlohmann::json* content = nullptr;
    if (choice != nullptr && choice->is_object()) {
        if (const auto message = choice->find("message"); message != choice->end() && message->is_object())
            if (const auto text = message->find("content"); text != message->end() && text->is_string())
                content = &*text;
    }
    if (content == nullptr) return std::unexpected(failed("upstream", "upstream returned no message content"));

    // Two signs of a cut-off answer are read, as either may be absent: the finish reason "length",
    // or a usage that reached the budget, such as 4096 completion tokens of 4096 allowed.
    bool cut_off = false;
    if (const auto reason = choice->find("finish_reason"); reason != choice->end() && *reason == "length")
        cut_off = true;
    if (const auto usage = reply->find("usage"); usage != reply->end() && usage->is_object()) {
        if (const auto used = usage->find("completion_tokens"); used != usage->end() && used->is_number_integer()) {
            // A negative count is ignored: read as unsigned, -1 would become a huge number and
            // pass for a used-up budget.
            const bool negative =
                used->is_number_integer() && !used->is_number_unsigned() && used->get<std::int64_t>() < 0;
            if (!negative && used->get<std::uint64_t>() >= budget) cut_off = true;
        }
    }
    if (cut_off)
        return std::unexpected(failed(
            "truncated", "the model ran out of output tokens before finishing the script (" + std::to_string(budget) +
                             " tokens allowed). Raise `ai.max_tokens` in the config, or ask for a smaller change."));
    return content->get<std::string>();
}

// The error text of running the program once over the sample, or none.
std::optional<std::string> dry_run(const GeneratedTransform& program, const core::CanonicalMachineData& sample,
                                   std::shared_ptr<const void> place) {
    // A dsl program runs on this thread, so `place` plays no part here; it matters for the js run
    // below, which has a sandbox thread.
    if (program.backend == "dsl") {
        auto compiled = dsl::dsl_compile(program.source);
        if (!compiled) return compiled.error().message;
        auto ran = compiled->run(sample);
        if (!ran) return ran.error().message;
        return std::nullopt;
    }
    sandbox::OneShotRequest run;
    run.script = program.source;
    run.limits = {kProofLimits.memory_limit_mb, kProofLimits.timeout};
    run.record = core::record_to_json_value(sample);
    // The context passed beside the record is taken from the same sample, so the script sees
    // matching source, time and machine id.
    run.ctx = nlohmann::json{{"source", sample.source},
                             {"timestamp", core::format_rfc3339(sample.timestamp)},
                             {"machineId", sample.machine.id}};
    run.held_until_done = std::move(place);
    auto reply = sandbox::js_oneshot(std::move(run));
    if (auto* failure = std::get_if<sandbox::ScriptFailure>(&reply)) return std::move(failure->message);
    // A returned value must read back as a machine record; a script that runs without error but
    // returns something else fails here. A reply that is neither a failure nor a value counts as a
    // pass.
    if (auto* value = std::get_if<nlohmann::json>(&reply)) {
        auto record = core::CanonicalMachineData::from_value(*value);
        if (!record) return record.error().message;
    }
    return std::nullopt;
}

}  // namespace

GenerationResult ai_generate_transform(const AiConfig& config, const GenerationRequest& request,
                                       const EndpointTimeouts& timeouts) {
    // The settings are tested first, so an unconfigured generator makes no request. From here each
    // step returns its own stage on failure: "config", "upstream", "parse", "truncated",
    // "validation" or "dry_run".
    if (!config.enabled) return std::unexpected(failed("config", "AI codegen not configured: ai.enabled is false"));
    if (!config.api_key || config.api_key->empty())
        return std::unexpected(failed("config", "AI codegen not configured: ai.api_key is empty"));

    const std::uint64_t budget = output_budget(config, request);
    auto answer = ask_model(config, request, budget, timeouts);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto program = parse_model_answer(*answer);
    // The parse error passes through as it is. Failures after this point carry the program along
    // in the error, so the caller can still show what the model wrote.
    if (!program) return program;

    // The parser yields only "dsl" or "js", so everything that is not dsl is js.
    const auto backend = program->backend == "dsl" ? TransformBackend::dsl : TransformBackend::js;
    // The proofs of a script hold a place among the script checks until
    // their sandbox threads end: one that overruns inside engine code
    // (a model's, or a caller's, endless search) keeps its thread, and each
    // generation would leave more of them.
    std::shared_ptr<const void> place;
    if (backend == TransformBackend::js) {
        place = sandbox::take_script_check_place();
        if (!place)
            return std::unexpected(GenerationError{
                "validation", "too many script checks are running; try again shortly", std::move(*program)});
    }
    // The check gets a copy of `place` and the dry run takes the original, so the place stays
    // taken until the last holder lets go.
    if (auto checked =
            pipeline::nodes::transform::check_transform_program(backend, program->source, kProofLimits, place);
        !checked)
        return std::unexpected(GenerationError{
            "validation", "generated code failed validation: " + checked.error().message, std::move(*program)});
    // Without a sample the static check is the only proof.
    if (request.sample) {
        if (auto error = dry_run(*program, *request.sample, std::move(place)))
            return std::unexpected(GenerationError{"dry_run", "generated code failed on the sample record: " + *error,
                                                   std::move(*program)});
    }
    return program;
}

// State shared by the runner and its threads. `running` counts places, not threads: start() takes
// a place before its thread exists, and only next() gives one back, when it finds the queue empty.
// Jobs are queued only while all places are taken, and both steps happen under `mutex`, so a
// waiting job always has a place holder that will come for it.
struct GenerationRunner::Core {
    struct Job {
        AiConfig config;
        GenerationRequest request;
        Done done;
    };

    // A maximum of 0 is raised to 1; with no place to take, jobs would wait in the queue with no
    // thread to fetch them.
    Core(std::size_t max, EndpointTimeouts bounds, std::size_t waiting)
        : max_running(max == 0 ? 1 : max), max_waiting(waiting), timeouts(bounds) {}

    // Guards `queue` and `running`; the const members below are read without it.
    mutable std::mutex mutex;
    std::deque<Job> queue;
    std::size_t running = 0;
    const std::size_t max_running;
    const std::size_t max_waiting;
    const EndpointTimeouts timeouts;

    // Takes the next waiting job, or gives up this thread's place.
    std::optional<Job> next() {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            // Done under the same lock as the empty test; otherwise a job queued between the two
            // would be left with nobody to run it.
            --running;
            return std::nullopt;
        }
        Job job = std::move(queue.front());
        queue.pop_front();
        return job;
    }

    // Runs one job to its end and reports it. The mutex is not held, so `done` may call back into
    // the runner.
    static void run(const std::shared_ptr<Core>& core, Job job) {
        const auto started = std::chrono::steady_clock::now();
        auto result = ai_generate_transform(job.config, job.request, core->timeouts);
        const auto took_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (result)
            generator_log()->info("transform generated ({} backend) in {} ms", result->backend, took_ms);
        else
            generator_log()->warn("transform generation failed at stage {} after {} ms: {}", result.error().stage,
                                  took_ms, result.error().message);
        // The place is still held while `done` runs: running() counts this generation, and a slow
        // callback delays the jobs that wait.
        job.done(std::move(result));
    }

    // Starts a thread for a job whose place is already taken. That thread then serves the queue
    // until it is empty, so queued jobs need no launch of their own.
    static void launch(const std::shared_ptr<Core>& core, Job job) {
        // Held by pointer so that the job, with its callback, is still at hand here when the
        // thread cannot be started.
        auto first = std::make_shared<Job>(std::move(job));
        auto started = sandbox::start_named_thread("kelm-ai-gen", sandbox::sandbox_thread_stack_bytes, [core, first] {
            run(core, std::move(*first));
            while (auto next = core->next()) run(core, std::move(*next));
        });
        if (started) return;
        // Called on the thread that called launch. The place is still held afterwards: next()
        // either passes it to a waiting job, launched in turn, or gives it back.
        first->done(std::unexpected(failed("upstream", "request failed: " + started.error().message)));
        // Waiting jobs are carried on by the threads still running; with
        // none left, this caller takes the next one on.
        if (auto next = core->next()) launch(core, std::move(*next));
    }
};

GenerationRunner::GenerationRunner(std::size_t max_running, EndpointTimeouts timeouts, std::size_t max_waiting)
    : core_(std::make_shared<Core>(max_running, timeouts, max_waiting)) {}

// Does not wait for the threads. They hold the core themselves and go on through the queue, so
// callbacks may still come after the runner is gone, and whatever they capture must live that
// long.
GenerationRunner::~GenerationRunner() = default;

// Takes a free place, queues or refuses. With the default 2 places and 8 waiting, and none
// finishing, calls 1 and 2 run, 3 to 10 wait and the 11th is refused.
void GenerationRunner::start(AiConfig config, GenerationRequest request, Done done) {
    Core::Job job{std::move(config), std::move(request), std::move(done)};
    bool refused = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->running < core_->max_running) {
            ++core_->running;
        } else if (core_->queue.size() < core_->max_waiting) {
            // No thread is started here; one that holds a place picks the job up through next()
            // when its current one ends.
            core_->queue.push_back(std::move(job));
            return;
        } else {
            // Only noted here, as `done` must be called after the lock is released: a callback
            // that calls start() or waiting() would otherwise lock the same mutex twice.
            refused = true;
        }
    }
    if (refused) {
        generator_log()->warn("transform generation refused: {} generations are already waiting", core_->max_waiting);
        job.done(std::unexpected(failed("upstream",
                                        "request failed: too many generations are waiting; try again "
                                        "shortly")));
        return;
    }
    Core::launch(core_, std::move(job));
}

// A snapshot, like waiting(): the number may have changed by the time the caller looks at it.
std::size_t GenerationRunner::running() const {
    std::lock_guard lock(core_->mutex);
    return core_->running;
}

std::size_t GenerationRunner::waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
}

// Built on first use with the default limits; all callers of shared() draw on the same places and
// the same queue.
GenerationRunner& GenerationRunner::shared() {
    static GenerationRunner runner;
    return runner;
}

}  // namespace kelm::ai
