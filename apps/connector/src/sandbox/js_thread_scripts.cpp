#include "sandbox/js_thread_scripts.hpp"

#include <pthread.h>

#include <optional>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::sandbox {

namespace {

const std::shared_ptr<spdlog::logger>& thread_scripts_log() {
    static const auto log = core::module_logger("kelm_loom::pipeline::sandbox");
    return log;
}

std::size_t this_thread_stack_bytes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

struct Loaded {
    // Tells a live owner from a new one at the address of a gone one.
    std::weak_ptr<const ThreadScript> owner;
    std::unique_ptr<JsSandbox> sandbox;
};

struct ThreadScripts {
    std::shared_ptr<JsSandbox::Context> context;
    std::unordered_map<const ThreadScript*, Loaded> loaded;

    void drop() {
        // The scripts' realms before the context they live in.
        loaded.clear();
        context.reset();
    }
    ~ThreadScripts() { drop(); }

    // One script's realm, which a stopped run may have left in any state,
    // swept at once (nothing else would start a collection of its zone);
    // the other scripts' realms and globals stay.
    void forget(const ThreadScript* script) {
        loaded.erase(script);
        JsSandbox::collect(context);
    }

    Result<JsSandbox*> sandbox_of(const std::shared_ptr<const ThreadScript>& script) {
        if (const auto found = loaded.find(script.get());
            found != loaded.end() && found->second.owner.lock() == script)
            return found->second.sandbox.get();
        // Scripts whose owners are gone leave with them.
        std::erase_if(loaded, [](const auto& entry) { return entry.second.owner.expired(); });
        if (!context) {
            auto made = JsSandbox::shared_context();
            if (!made) return fail(std::move(made.error().message));
            context = std::move(*made);
        }
        auto sandbox = JsSandbox::load_script(script->script, script->limits, context);
        if (!sandbox) {
            // A load stopped half way may leave the context in any state.
            drop();
            return fail(std::move(sandbox.error().message));
        }
        auto* kept = sandbox->get();
        loaded.insert_or_assign(script.get(), Loaded{script, std::move(*sandbox)});
        return kept;
    }
};

thread_local ThreadScripts thread_scripts;

}  // namespace

bool can_run_on_this_thread() {
    thread_local const bool roomy = this_thread_stack_bytes() >= sandbox_thread_stack_bytes;
    return roomy && (thread_scripts.context || JsSandbox::contexts_on_this_thread() == 0);
}

JsReply run_on_this_thread(const std::shared_ptr<const ThreadScript>& script, JsRecordView record,
                           JsContextView ctx) {
    auto& here = thread_scripts;
    try {
        auto sandbox = here.sandbox_of(script);
        if (!sandbox) {
            thread_scripts_log()->error("js on this thread: engine init failed: {}", sandbox.error().message);
            return ScriptFailure{std::move(sandbox.error().message)};
        }
        auto outcome = (*sandbox)->call_transform(record, ctx);
        if (auto* error = std::get_if<TransformError>(&outcome)) {
            if (error->recycle) {
                thread_scripts_log()->warn("js on this thread: reloading the script after: {}", error->message);
                here.forget(script.get());
            }
            return ScriptFailure{std::move(error->message)};
        }
        if (std::holds_alternative<NoRecord>(outcome)) return NoRecord{};
        return std::move(std::get<nlohmann::json>(outcome));
    } catch (...) {
        thread_scripts_log()->error("js on this thread: panic while running script; rebuilding the engine");
        here.drop();
        return ScriptFailure{"script engine panicked"};
    }
}

std::uint64_t thread_scripts_heap_bytes() {
    return JsSandbox::heap_bytes(thread_scripts.context);
}

void release_thread_scripts() {
    thread_scripts.drop();
}

}  // namespace kelm::sandbox
