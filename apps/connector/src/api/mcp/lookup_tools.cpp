// The lookup-table tools. The service tools build the route's request as
// JSON and let the service's own reader take it, so a tool refuses what the
// route refuses in the same words; the CSV import has no service and runs
// the store's import on the pool.
#include <fmt/format.h>

#include "api/mcp/args_events.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_frame.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/routes/lookups.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using nlohmann::json;
using routes::LookupsApi;

namespace {

// A request the service reads: `call(request, state)` on the pool once the
// value reads, else the reader's message alone.
template <class Args, class Request, class Build, class Call>
asio::awaitable<ToolOutcome> lookup_request_tool(std::string_view name, ArgEntries arguments, ToolContext& context,
                                                 Build build, Call call) {
    // `build` and `call` are held by value, since the handler runs only once the arguments have
    // been read and may outlast this function's own parameters.
    return framed_tool<Args>(
        name, std::move(arguments), context, [build, call](Args a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // `build` sees the arguments before they are moved below, and only reads them: `call`
            // needs them again for what the body does not carry, such as the table's name.
            auto request = core::read_json_value<Request>(build(a));
            // A body the reader refuses ends here, before a pool job is started, so nothing has
            // been touched.
            if (!request) co_return ToolOutcome::error(tool_error_json(request.error().message));
            // The job owns all it uses: arguments and request are moved into it and the state is
            // taken here, before the hand-over. `a` must not be read after this line.
            co_return api_reply_to_tool_result(
                co_await run_blocking(ctx, [call, a = std::move(a), r = std::move(*request), state = tool_state(ctx)] {
                    return call(a, r, state);
                }));
        });
}

// Builds the body only; the table's name travels beside it, as the tool passes `a.name` to the
// service itself. An absent description or owner goes out as empty text, while absent columns go
// out as null, which keeps "no columns given" apart from an empty list `[]`.
json table_request(const UpsertLookupTableArgs& a) {
    return json{{"kind", a.kind},
                {"description", a.description.value_or("")},
                {"owner", a.owner.value_or("")},
                {"columns", a.columns ? json(*a.columns) : json(nullptr)}};
}

// One entry with key "A1" and the value "red" under "colour" becomes
// {"entries":[{"key":"A1","values":{"colour":"red"}}]}. Entries keep their order, and a repeated
// key is passed on twice: judging that is left to the reader and the service.
json entries_request(const UpsertLookupEntriesArgs& a) {
    // Starts as an array so that an empty list is sent as `[]`; a default json value would go out
    // as null.
    json entries = json::array();
    for (const LookupEntryArg& entry : a.entries) {
        // An object from the start for the same reason: an entry without values sends `{}`.
        json values = json::object();
        // Assignment by column name: should a column come twice, the later value stands.
        for (const auto& [column, value] : entry.values) values[column] = value;
        entries.push_back(json{{"key", entry.key}, {"values", std::move(values)}});
    }
    return json{{"entries", std::move(entries)}};
}

// The import's answer: the report as the store wrote it, an error when it
// says not ok; a refused import is the store's message alone.
ToolOutcome import_outcome(const Result<lookups::LookupImportReport>& report) {
    if (!report) return ToolOutcome::error(tool_error_json(report.error().message));
    // Written before `ok` is looked at, because a report that is not ok still goes back whole and
    // not as a bare message.
    json value = core::to_json_value(*report);
    return report->ok ? ToolOutcome::success(std::move(value)) : ToolOutcome::error(std::move(value));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_lookup_tables(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    // There is no body to build here, so this tool, like the other two that only read, calls the
    // service directly and skips `lookup_request_tool`.
    return pooled_service_tool<NoArgs>(name, std::move(arguments), context, [](const NoArgs&, const ApiState& state) {
        return LookupsApi::list_tables(state);
    });
}

asio::awaitable<ToolOutcome> tool_get_lookup_entries(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return pooled_service_tool<LookupEntriesArgs>(name, std::move(arguments), context,
                                                  [](const LookupEntriesArgs& a, const ApiState&) {
                                                      // The route's query defaults; the service holds the page size
                                                      // to its bounds.
                                                      routes::LookupEntriesQuery query;
                                                      // The search text is assigned as it came; limit and
                                                      // offset are written only when given, so that
                                                      // leaving one out is not the same as sending 0.
                                                      query.q = a.q;
                                                      if (a.limit) query.limit = a.limit->value;
                                                      if (a.offset) query.offset = a.offset->value;
                                                      return LookupsApi::get_entries(a.table, query);
                                                  });
}

asio::awaitable<ToolOutcome> tool_resolve_lookup(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<ResolveLookupArgs>(
        name, std::move(arguments), context,
        [](const ResolveLookupArgs& a, const ApiState&) { return LookupsApi::resolve(a.table, a.key); });
}

asio::awaitable<ToolOutcome> tool_upsert_lookup_table(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context) {
    // Only the argument and request types are spelled out; the types of the builder and the call
    // are deduced from what is passed.
    return lookup_request_tool<UpsertLookupTableArgs, routes::LookupTableBody>(
        name, std::move(arguments), context, table_request,
        [](const UpsertLookupTableArgs& a, const routes::LookupTableBody& body, const ApiState& state) {
            return LookupsApi::upsert_table(state, a.name, body);
        });
}

asio::awaitable<ToolOutcome> tool_upsert_lookup_entries(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context) {
    return lookup_request_tool<UpsertLookupEntriesArgs, routes::LookupUpsertBody>(
        name, std::move(arguments), context, entries_request,
        [](const UpsertLookupEntriesArgs& a, const routes::LookupUpsertBody& body, const ApiState&) {
            return LookupsApi::upsert_entries(a.table, body);
        });
}

asio::awaitable<ToolOutcome> tool_delete_lookup_entries(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context) {
    return lookup_request_tool<DeleteLookupEntriesArgs, routes::LookupDeleteBody>(
        name, std::move(arguments), context,
        [](const DeleteLookupEntriesArgs& a) {
            // The inner pair makes this an object and not a list: the keys A1 and A2 give
            // {"keys":["A1","A2"]}.
            return json{{"keys", a.keys}};
        },
        [](const DeleteLookupEntriesArgs& a, const routes::LookupDeleteBody& body, const ApiState&) {
            return LookupsApi::delete_entries(a.table, body);
        });
}

asio::awaitable<ToolOutcome> tool_import_lookup_csv(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ImportLookupArgs>(
        name, std::move(arguments), context, [](ImportLookupArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // A copy of its own, so the text can still be quoted in the error and compared after
            // that.
            const std::string mode = a.mode.value_or("merge");
            // The match is exact: "Replace" with a capital is refused. It has to come before the
            // mapping below, which would take any unknown word for a merge.
            if (mode != "merge" && mode != "replace")
                co_return ToolOutcome::error(
                    tool_error_json(fmt::format("`mode` is `merge` or `replace`, not '{}'", mode)));
            const auto import_mode =
                mode == "replace" ? lookups::LookupImportMode::replace : lookups::LookupImportMode::merge;
            // Without `dry_run` the import is a trial: a call has to send `dry_run: false` to ask
            // the store for a real one.
            const bool dry_run = a.dry_run.value_or(true);
            // Mode and flag are worked out before this move empties `a`. The CSV text is moved
            // into the job, not copied.
            co_return co_await run_blocking(ctx, [a = std::move(a), import_mode, dry_run]() -> ToolOutcome {
                try {
                    // The store is fetched when the job runs, not when the tool is called. A
                    // refusal comes back as a failed result and goes through `import_outcome`.
                    return import_outcome(lookups::lookup_store()->import_csv(a.table, a.csv, import_mode, dry_run));
                } catch (const std::exception& failed) {
                    // A thrown failure takes the same error shape as a refusal, so the client gets
                    // a tool error either way.
                    return ToolOutcome::error(tool_error_json(std::string_view(failed.what())));
                }
            });
        });
}

}  // namespace kelm::api::mcp
