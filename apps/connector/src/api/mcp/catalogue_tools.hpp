// The handlers of the catalogue tools: business events, lookup tables,
// mocks, examples, reports, the SIEM state, flow versions, the interface
// documents, apps and the WSDL import. Each reads its argument type and answers what the HTTP route's
// service operation answers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

// The business-event catalogue and its stored history.
boost::asio::awaitable<ToolOutcome> tool_list_event_types(std::string_view name, ArgEntries arguments,
                                                          ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_event_type(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_upsert_event_type(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_validate_event_record(std::string_view name, ArgEntries arguments,
                                                               ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_event_log(std::string_view name, ArgEntries arguments, ToolContext& context);

// Lookup tables: the reading and writing services of the routes, and the
// CSV import straight on the store.
boost::asio::awaitable<ToolOutcome> tool_list_lookup_tables(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_lookup_entries(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_resolve_lookup(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_upsert_lookup_table(std::string_view name, ArgEntries arguments,
                                                             ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_upsert_lookup_entries(std::string_view name, ArgEntries arguments,
                                                               ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_delete_lookup_entries(std::string_view name, ArgEntries arguments,
                                                               ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_import_lookup_csv(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);

// Mock services and their call log, example flows.
boost::asio::awaitable<ToolOutcome> tool_list_mocks(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_mock_calls(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_list_examples(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_example(std::string_view name, ArgEntries arguments, ToolContext& context);

// SLA health, the monthly service report and the SIEM export's state.
boost::asio::awaitable<ToolOutcome> tool_get_sla_health(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_monthly_report(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_siem_status(std::string_view name, ArgEntries arguments, ToolContext& context);

// Recorded flow versions.
boost::asio::awaitable<ToolOutcome> tool_list_versions(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_version(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_diff_versions(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);

// The interface documents: the published OpenAPI document, narrowed on
// request, and the AsyncAPI export of the business events.
boost::asio::awaitable<ToolOutcome> tool_get_published_openapi(std::string_view name, ArgEntries arguments,
                                                               ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_export_asyncapi(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);

// App definitions: the list a caller may open, one app, saving a draft and
// publishing it, as the apps routes answer them.
boost::asio::awaitable<ToolOutcome> tool_list_apps(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_app(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_upsert_app(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_publish_app(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context);

// WSDL import.
boost::asio::awaitable<ToolOutcome> tool_import_wsdl(std::string_view name, ArgEntries arguments, ToolContext& context);

}  // namespace kelm::api::mcp
