/*
 * Rewrites clashing operationIds in two passes over the same walk: the first collects the ids in
 * the document, the second renames repeats to a suffix none of them uses.
 */
#include "apidoc/operation_ids.hpp"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelm::apidoc {

namespace {

// Hands fn a reference into the document, so an id can be rewritten in place; entries of another
// shape are passed over.
template <class Fn>
void each_operation_id(nlohmann::json& paths, Fn&& fn) {
    if (!paths.is_object()) return;
    for (auto& [path, item] : paths.items()) {
        if (!item.is_object()) continue;
        for (auto& [method, operation] : item.items()) {
            if (!operation.is_object()) continue;
            auto id = operation.find("operationId");
            if (id != operation.end() && id->is_string()) fn(*id);
        }
    }
}

}  // namespace

void make_operation_ids_unique(nlohmann::json& paths) {
    std::set<std::string, std::less<>> taken;
    each_operation_id(paths, [&](nlohmann::json& id) { taken.insert(id.get<std::string>()); });
    std::set<std::string, std::less<>> used;
    // Where the search for each id's next free suffix goes on: starting at
    // _2 for every repeat made many clashes cost their square.
    std::map<std::string, unsigned, std::less<>> next_suffix;
    each_operation_id(paths, [&](nlohmann::json& id) {
        const std::string original = id.get<std::string>();
        if (used.insert(original).second) return;
        // With the ids x, x, x_2, x the second x finds x_2 taken and becomes x_3; the last one
        // goes on at x_4.
        unsigned& n = next_suffix.try_emplace(original, 2).first->second;
        std::string candidate;
        do {
            candidate = fmt::format("{}_{}", original, n++);
        } while (taken.contains(candidate));
        taken.insert(candidate);
        used.insert(candidate);
        id = std::move(candidate);
    });
}

}  // namespace kelm::apidoc
