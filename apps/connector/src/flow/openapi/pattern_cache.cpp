/*
 * Looks a pattern text up in one process-wide map under a mutex and compiles it with RE2 on a
 * miss; the shared pointers it hands out stay valid after the map is cleared.
 */
#include "flow/openapi/pattern_cache.hpp"

#include <map>
#include <mutex>
#include <string>

#include <re2/re2.h>

namespace kelm::pipeline::openapi {
namespace {

constexpr std::size_t kMaxCachedPatterns = 1024;

struct PatternCache {
    std::mutex mutex;
    // The transparent comparator lets find take a string_view without building a string first.
    std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> entries;
};

PatternCache& pattern_cache() {
    static PatternCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern) {
    auto& cache = pattern_cache();
    // Held while compiling too, so threads that ask for the same new text compile it once.
    std::lock_guard lock(cache.mutex);
    // Dropping everything bounds memory without per-entry bookkeeping.
    if (cache.entries.size() > kMaxCachedPatterns) cache.entries.clear();
    if (auto found = cache.entries.find(pattern); found != cache.entries.end()) return found->second;
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    std::shared_ptr<const re2::RE2> kept = compiled->ok() ? std::move(compiled) : nullptr;
    cache.entries.emplace(std::string(pattern), kept);
    return kept;
}

std::size_t pattern_cache_size() {
    auto& cache = pattern_cache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

}  // namespace kelm::pipeline::openapi
