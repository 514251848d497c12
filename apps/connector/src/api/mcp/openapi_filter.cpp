/*
 * Shrinks an OpenAPI document in place, walking `paths` once and erasing what the filters reject.
 * The prefix is tested first; the tag then trims the members of the path item, and the path goes
 * when nothing is left in it.
 */
#include "api/mcp/openapi_filter.hpp"

#include <algorithm>

namespace kelm::api::mcp {
namespace {

bool carries_tag(const nlohmann::json& member, const std::string& tag) {
    if (!member.is_object()) return false;
    const auto tags = member.find("tags");
    if (tags == member.end() || !tags->is_array()) return false;
    return std::any_of(tags->begin(), tags->end(), [&](const nlohmann::json& t) {
        // The type test comes first because get_ref throws on a value that is not a string.
        return t.is_string() && t.get_ref<const std::string&>() == tag;
    });
}

// Whether the path stays, its item trimmed to the tagged members.
bool keep_path(const std::string& key, nlohmann::json& item, const std::optional<std::string>& path_prefix,
               const std::optional<std::string>& tag) {
    if (path_prefix && !key.starts_with(*path_prefix)) return false;
    if (!tag) return true;
    if (!item.is_object()) return false;
    // erase returns the next iterator, so the loop steps by hand only past a member that stays.
    for (auto it = item.begin(); it != item.end();) {
        if (carries_tag(it.value(), *tag))
            ++it;
        else
            it = item.erase(it);
    }
    // With `post` tagged A and `get` tagged B, tag A leaves `post` alone and the path stays; tag C
    // empties the item and the path goes.
    return !item.empty();
}

}  // namespace

void filter_published_openapi(nlohmann::json& document, const std::optional<std::string>& path_prefix,
                              const std::optional<std::string>& tag) {
    if (!path_prefix && !tag) return;
    if (!document.is_object()) return;
    const auto paths = document.find("paths");
    if (paths == document.end() || !paths->is_object()) return;
    for (auto it = paths->begin(); it != paths->end();) {
        if (keep_path(it.key(), it.value(), path_prefix, tag))
            ++it;
        else
            it = paths->erase(it);
    }
}

}  // namespace kelm::api::mcp
