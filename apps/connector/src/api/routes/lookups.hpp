// The lookup-table routes: tables listed with the deployed flow's users,
// read, created or changed and deleted behind a usage guard; entries paged,
// written, deleted and resolved; a table imported from CSV and exported to
// it. Each operation is a plain function over the process-wide lookup store,
// so the MCP tools answer exactly as the routes do.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"
#include "flow/model/catalogue_usage.hpp"
#include "http/http_message.hpp"
#include "lookups/lookup_import.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/bundle_members.hpp"
#include "release/shared_entries.hpp"

namespace kelm::api::routes {

class RouteMount;

// The body of PUT /api/lookups/{name}; no `columns` keeps a table's list.
struct LookupTableBody {
    release::LookupKind kind = release::LookupKind::codelist;
    std::optional<std::string> description;
    std::optional<std::string> owner;
    std::optional<std::vector<std::string>> columns;
};

struct LookupEntriesQuery {
    std::optional<std::string> q;
    std::uint64_t limit = 200;
    std::uint64_t offset = 0;
};

struct LookupUpsertBody {
    std::vector<release::LookupRow> entries;
};

struct LookupDeleteBody {
    std::vector<std::string> keys;
};

inline constexpr std::size_t kMaxLookupUpsert = 5000;
inline constexpr std::size_t kMaxLookupDelete = 100000;

struct LookupsApi {
    // The store call on the lookup store of the process; a call that throws
    // answers 500 with the failure's description. The routes run on the
    // blocking pool already, so the call runs here.
    template <class Call>
    static auto run_store_task(Call call)
        -> std::expected<decltype(call(std::declval<lookups::LookupStore&>())), ApiReply> {
        try {
            auto store = lookups::lookup_store();
            return call(*store);
        } catch (const std::exception& failed) {
            return std::unexpected(api_error(500, failed.what()));
        }
    }

    // The deployed flow's `lookup` nodes by table; empty without an engine.
    static pipeline::model::UsageMap flow_usage(const ApiState& state);
    // Members in byte order; `referenced_by` from `users`.
    static nlohmann::json table_view(const lookups::LookupTableInfo& info, const pipeline::model::UsageMap& users);

    static ApiReply list_tables(const ApiState& state);
    static ApiReply get_table(const ApiState& state, std::string_view name);
    static ApiReply upsert_table(const ApiState& state, std::string_view name, const LookupTableBody& body);
    static ApiReply delete_table(const ApiState& state, std::string_view name, bool force);

    static ApiReply get_entries(std::string_view name, const LookupEntriesQuery& query);
    static ApiReply upsert_entries(std::string_view name, const LookupUpsertBody& body);
    static ApiReply delete_entries(std::string_view name, const LookupDeleteBody& body);
    static ApiReply resolve(std::string_view name, std::string_view key);

    // 200 or 422 with the report in its field order; the errors of
    // api_error otherwise.
    static http::Response import_csv(std::string_view name, std::string_view csv, lookups::LookupImportMode mode,
                                     bool dry_run);
    // The file, or the JSON error reply.
    static http::Response export_csv(std::string_view name);
};

void mount_lookups_routes(RouteMount& mount);
// The entry and CSV routes, which mount_lookups_routes mounts.
void mount_lookup_entry_routes(RouteMount& mount);
void mount_lookup_csv_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::LookupTableBody> {
    using R = api::routes::LookupTableBody;
    static constexpr std::string_view name = "TableBody";
    static inline const auto fields =
        FieldList{field("kind", &R::kind).required(), field("description", &R::description), field("owner", &R::owner),
                   field("columns", &R::columns)};
};

template <>
struct RecordInfo<api::routes::LookupUpsertBody> {
    using R = api::routes::LookupUpsertBody;
    static constexpr std::string_view name = "UpsertBody";
    static inline const auto fields = FieldList{field("entries", &R::entries).required()};
};

template <>
struct RecordInfo<api::routes::LookupDeleteBody> {
    using R = api::routes::LookupDeleteBody;
    static constexpr std::string_view name = "DeleteEntriesBody";
    static inline const auto fields = FieldList{field("keys", &R::keys).required()};
};

extern template Result<api::routes::LookupTableBody> read_value<api::routes::LookupTableBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::LookupUpsertBody> read_value<api::routes::LookupUpsertBody>(ValueSource&,
                                                                                                NullPolicy);
extern template Result<api::routes::LookupDeleteBody> read_value<api::routes::LookupDeleteBody>(ValueSource&,
                                                                                                NullPolicy);

}  // namespace kelm::core
