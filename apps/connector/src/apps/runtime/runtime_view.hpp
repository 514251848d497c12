// The app as its caller may see and use it: the runtime payload the
// dashboard renders. Pages, components, buttons and links the caller's role
// does not reach are left out here; the data and action routes check the
// same rules again on every call.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "iam/role.hpp"

namespace kelm::events {
class EventCatalogue;
}

namespace kelm::apps::runtime {

// The kept components, in order, each a copy possibly cut down further.
nlohmann::json trim_components_for_role(const nlohmann::json& app, const nlohmann::json& components,
                                        iam::Role inherited, iam::Role caller,
                                        const events::EventCatalogue& catalogue);
// Every entry of a `tabs` or `columns` list, objects with their `components`
// trimmed (always a list afterwards); other entries unchanged.
nlohmann::json trim_tabs_or_columns(const nlohmann::json& entries, const nlohmann::json& app, iam::Role inherited,
                                    iam::Role caller, const events::EventCatalogue& catalogue);
// A button-like object: its `action` when it names one, else its page link.
bool button_allowed(const nlohmann::json& app, iam::Role caller, const nlohmann::json& button);
// Keeps the object entries of `component[member]` that `button_allowed`
// accepts, when the member is a list.
void retain_allowed_buttons(const nlohmann::json& app, nlohmann::json& component, std::string_view member,
                            iam::Role caller);
// A `page` is matched against each page's id, path and "/" + id; a page
// nobody declares is never allowed.
bool page_link_allowed(const nlohmann::json& app, iam::Role caller, const nlohmann::json& target);

nlohmann::json app_runtime_view(const nlohmann::json& app, iam::Role caller, const events::EventCatalogue& catalogue);

}  // namespace kelm::apps::runtime
