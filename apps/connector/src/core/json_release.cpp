/*
 * Builds shared JSON handles whose value is emptied leaves first just before it is destroyed.
 * make_shared_json gives std::allocate_shared a custom allocator; when the last holder goes, the
 * control block calls that allocator's destroy, which runs release_json_tree and then the
 * destructor. The walk goes down through objects and arrays alike and clears each container after
 * its children.
 */
#include "core/json_release.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

// The allocator the shared handle's control block destroys its value with.
template <class T>
struct ReleasingAllocator {
    using value_type = T;
    ReleasingAllocator() = default;
    // Implicit, as the standard's allocators are: the shared handle rebinds
    // it to its control block.
    template <class U>
    ReleasingAllocator(const ReleasingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U>
    void destroy(U* p) {
        if constexpr (std::is_same_v<U, nlohmann::json>) release_json_tree(*p);
        p->~U();
    }
    template <class U>
    bool operator==(const ReleasingAllocator<U>&) const {
        // The allocator has no state, so one instance can free what another allocated.
        return true;
    }
};

}  // namespace

void release_json_tree(nlohmann::json& value, int depth) {
    if (depth <= 0) return;
    const auto release_children = [depth](auto& children, auto child_of) {
        for (auto& entry : children) {
            nlohmann::json& child = child_of(entry);
            // Scalars and empty containers have nothing to release. With depth 1 the children are
            // not walked, but their container is still cleared.
            if (child.is_structured() && !child.empty()) release_json_tree(child, depth - 1);
        }
        // The children are already empty down to the depth limit, which leaves nlohmann's
        // destructor little to move.
        children.clear();
    };
    if (auto* members = value.get_ptr<nlohmann::json::object_t*>()) {
        release_children(*members, [](auto& entry) -> nlohmann::json& { return entry.second; });
    } else if (auto* items = value.get_ptr<nlohmann::json::array_t*>()) {
        release_children(*items, [](nlohmann::json& entry) -> nlohmann::json& { return entry; });
    }
}

std::shared_ptr<const nlohmann::json> make_shared_json(nlohmann::json&& value) {
    return std::allocate_shared<nlohmann::json>(ReleasingAllocator<nlohmann::json>{}, std::move(value));
}

std::shared_ptr<const nlohmann::json> make_shared_json(const nlohmann::json& value) {
    return std::allocate_shared<nlohmann::json>(ReleasingAllocator<nlohmann::json>{}, value);
}

}  // namespace kelm::core
