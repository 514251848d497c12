// The flow version tools over the versions service of the HTTP routes,
// which reads `versions.db`: on the pool.
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/catalogue_frame.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/routes/versions.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::VersionsApi;

// Answers the list, get and diff tools by giving pooled_service_tool an argument type and a
// lambda. The lambda receives the typed arguments and the state, and its VersionsApi reply is what
// the helper works with. The raw arguments are moved into the helper, so nothing here may read
// them after the call.
asio::awaitable<ToolOutcome> tool_list_versions(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<ListVersionsArgs>(name, std::move(arguments), context,
                                                 [](const ListVersionsArgs& a, const ApiState& state) {
                                                     // Unwraps the argument's own number type; an absent
                                                     // limit is passed on as absent, not as zero.
                                                     std::optional<std::uint64_t> limit;
                                                     if (a.limit) limit = a.limit->value;
                                                     return VersionsApi::list(state, a.before, limit);
                                                 });
}

// The lambda is handed no context, so the caller's role is copied into it beforehand.
asio::awaitable<ToolOutcome> tool_get_version(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<VersionArgs>(
        name, std::move(arguments), context,
        [role = context.principal.role](const VersionArgs& a, const ApiState& state) {
            return VersionsApi::get(state, a.number, role);
        });
}

asio::awaitable<ToolOutcome> tool_diff_versions(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<DiffVersionsArgs>(
        name, std::move(arguments), context,
        [](const DiffVersionsArgs& a, const ApiState& state) { return VersionsApi::diff(state, a.from, a.to); });
}

}  // namespace kelm::api::mcp
