// Who may open an app, read its sources and run its actions. The apps list,
// the runtime payload, the data and action routes and the definition checks
// all ask these functions, so what the interface shows and what the server
// allows never differ. A definition that is not an object has no members.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/app_entry.hpp"
#include "iam/role.hpp"

namespace kelm::apps {

// The lowest role a `roles`-like list names; entries that name no role are
// skipped; none for anything else or when nothing is named.
std::optional<iam::Role> lowest_role(const nlohmann::json& roles);

// The role needed to open the app: the lowest of its `roles`, else viewer.
iam::Role app_role(const nlohmann::json& app);
// The stricter of `inherited` and the lowest of the element's own `roles`.
iam::Role element_role(iam::Role inherited, const nlohmann::json& element);
// A page can raise the app's requirement, never lower it.
iam::Role page_role(const nlohmann::json& app, const nlohmann::json& page);
// The role needed to read one of the app's collections: the app's own,
// raised by the collection's `read_roles`.
iam::Role collection_read_role(const nlohmann::json& app, const nlohmann::json& collection);
// None when the app declares no such source or action; callers treat none
// as a refusal.
std::optional<iam::Role> app_source_role(const nlohmann::json& app, std::string_view source);
// `depth` bounds the walk into sequences; callers pass 0.
std::optional<iam::Role> app_action_role(const nlohmann::json& app, std::string_view action, std::uint8_t depth = 0);

// The roles of one definition's actions, each worked out once: thousands of
// buttons may name one sequence, whose role walks all its steps. Refers to
// the definition, which must outlive it and stay unchanged.
class ActionRoles {
public:
    explicit ActionRoles(const nlohmann::json& app) : app_(app) {}
    // `app_action_role` of the action.
    std::optional<iam::Role> of(std::string_view action);
    const nlohmann::json& app() const { return app_; }

private:
    const nlohmann::json& app_;
    std::map<std::string, std::optional<iam::Role>, std::less<>> known_;
};

// `id` when it is a string, else "".
std::string app_id_of(const nlohmann::json& app);
// `slug` when it is a non-empty string, else `app_id_of`.
std::string app_slug_of(const nlohmann::json& app);
// `sources` when it is an object, else an empty object.
const nlohmann::json& app_sources(const nlohmann::json& app);

// The apps list's row of one entry.
nlohmann::json app_summary(const AppEntry& entry);

}  // namespace kelm::apps
