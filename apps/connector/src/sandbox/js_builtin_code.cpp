#include "sandbox/js_builtin_code.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>

namespace kelm::sandbox {
namespace {

// Set once and never freed: a context decoded from it reads from it for its
// whole life.
std::atomic<const std::vector<std::uint8_t>*> kept_encoding{nullptr};
std::mutex keeping;
std::atomic<std::uint64_t> compiled{0};
std::atomic<std::uint64_t> decoded{0};

// Several threads may compile the code before the first encoding is kept;
// the first one to finish keeps its own, the others' are dropped.
bool keep_encoding(JSContext*, JS::SelfHostedCache bytes) {
    std::lock_guard lock(keeping);
    if (kept_encoding.load(std::memory_order_relaxed)) return true;
    kept_encoding.store(new std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::memory_order_release);
    return true;
}

// The engine stamps an encoding with this and refuses one with another. It
// never leaves the process, so the process's own engine is all it must name.
bool engine_build_id(JS::BuildIdCharVector* id) {
    static constexpr char text[] = "kelm-loom sandbox, in-process built-in code";
    return id->append(text, sizeof text - 1);
}

}  // namespace

bool load_builtin_code(JSContext* cx) {
    static std::once_flag build_id_set;
    std::call_once(build_id_set, [] { JS::SetProcessBuildIdOp(&engine_build_id); });
    if (const auto* encoding = kept_encoding.load(std::memory_order_acquire)) {
        if (!JS::InitSelfHostedCode(cx, JS::SelfHostedCache(encoding->data(), encoding->size()))) return false;
        decoded.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!JS::InitSelfHostedCode(cx, nullptr, &keep_encoding)) return false;
    compiled.fetch_add(1, std::memory_order_relaxed);
    return true;
}

BuiltinCodeLoads builtin_code_loads() {
    return {compiled.load(std::memory_order_relaxed), decoded.load(std::memory_order_relaxed)};
}

}  // namespace kelm::sandbox
