// The transform generator: asks an OpenAI-compatible chat-completion
// endpoint for a transform program, reads the program out of its answer and
// proves it (checked for its backend, dry-run on the sample record) before
// handing it back. Generations run on threads of their own, a few at once,
// so no request thread ever waits on the model.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "ai/ai_settings.hpp"
#include "ai/transform_request.hpp"

namespace kelm::ai {

// The most of the endpoint's answer that is read; a longer one counts as
// unreadable.
inline constexpr std::size_t kModelAnswerMaxBytes = 4 * 1024 * 1024;

// Bounds of the one request to the endpoint; a model may take minutes to
// write a long script.
struct EndpointTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds request{120'000};
};

// One whole generation on the calling thread, which it blocks while the
// endpoint answers and while the program is checked and dry-run.
GenerationResult ai_generate_transform(const AiConfig& config, const GenerationRequest& request,
                                       const EndpointTimeouts& timeouts = {});

// How many generations may wait for a place; each holds its whole request
// and will call the endpoint, so a burst past this is refused, not queued.
inline constexpr std::size_t kMaxWaitingGenerations = 8;

// Runs generations on threads of their own, at most `max_running` at once;
// later ones wait their turn in order, at most `max_waiting` of them. `done`
// is called on the generation's thread, or at once on the caller's for a
// generation refused because too many wait.
class GenerationRunner {
public:
    using Done = std::function<void(GenerationResult)>;

    explicit GenerationRunner(std::size_t max_running = 2, EndpointTimeouts timeouts = {},
                              std::size_t max_waiting = kMaxWaitingGenerations);
    ~GenerationRunner();
    GenerationRunner(const GenerationRunner&) = delete;
    GenerationRunner& operator=(const GenerationRunner&) = delete;

    void start(AiConfig config, GenerationRequest request, Done done);

    std::size_t running() const;
    std::size_t waiting() const;

    // The runner the API's generate route uses.
    static GenerationRunner& shared();

private:
    struct Core;
    // Shared with the generation threads, which may outlive the runner.
    std::shared_ptr<Core> core_;
};

}  // namespace kelm::ai
