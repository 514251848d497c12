#include "iam/store/token_makers.hpp"

namespace kelm::iam {
namespace {

// Deeper than any chain people make by hand; ends a walk over a store
// edited into a loop.
constexpr std::size_t kMaxMakers = 64;

}  // namespace

std::vector<std::string> token_makers(const std::vector<ApiToken>& tokens, const ApiToken& token) {
    std::vector<std::string> makers;
    const ApiToken* current = &token;
    while (makers.size() < kMaxMakers && !current->created_by.empty()) {
        makers.push_back(current->created_by);
        const ApiToken* maker = nullptr;
        for (const auto& candidate : tokens) {
            if (candidate.name != current->created_by || candidate.id == current->id ||
                candidate.created_at > current->created_at)
                continue;
            if (maker == nullptr || candidate.created_at > maker->created_at) maker = &candidate;
        }
        if (maker == nullptr) break;
        current = maker;
    }
    return makers;
}

}  // namespace kelm::iam
