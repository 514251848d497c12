// Sources added while the service runs: the `RuntimeSource` record (a kind
// word and that kind's settings record), the names derived from it, its
// check, and the `sources.runtime.json` document that keeps the list across
// restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/bus_settings.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "sql/postgres/sql_settings.hpp"
#include "sources/ethernetip/ethernetip_settings.hpp"
#include "sources/http/http_settings.hpp"
#include "sources/modbus/modbus_settings.hpp"

namespace kelm::sources::kinds {

// A fixed JSON payload the runtime feeds into the flow: when fired through
// the sources API, every `interval_ms` when that is above 0, or on its
// `schedule`.
struct InjectSource {
    std::string id;
    std::optional<std::string> name;
    nlohmann::json payload;
    std::uint64_t interval_ms = 0;
    std::optional<std::string> schedule;
    bool operator==(const InjectSource&) const = default;
};

// Alternatives in the order of the kind words.
using RuntimeSource = std::variant<sources::http::HttpSource, InjectSource, sources::modbus::ModbusDevice,
                                   sources::ethernetip::EthernetIpDevice, bus::MqttSubscription,
                                   postgres::ClickHouseQuery, postgres::PostgresQuery>;

inline constexpr std::string_view kRuntimeSourcesFile = "sources.runtime.json";

std::string_view runtime_source_kind(const RuntimeSource& source);
const std::string& runtime_source_id(const RuntimeSource& source);
// `{kind}:{id}`: finds duplicates and addresses the source in the API.
std::string runtime_source_key(const RuntimeSource& source);
// `rt:{kind}:{id}`: the name of the adapter running the source.
std::string runtime_adapter_name(const RuntimeSource& source);
std::optional<std::string> runtime_source_schedule(const RuntimeSource& source);

// "{kind} source id must be non-empty" for an id that is blank after
// trimming white space.
Result<void> validate_runtime_source(const RuntimeSource& source);

// One source from JSON text (the API body) or a parsed JSON value.
Result<RuntimeSource> read_runtime_source_text(std::string_view text);
Result<RuntimeSource> read_runtime_source_value(const nlohmann::json& value);
Result<std::vector<RuntimeSource>> read_runtime_sources_text(std::string_view text);

// The document: a two-space indented array, each element `kind` first and
// then every field of the record in declared order, absent values as null.
std::string write_runtime_sources(const std::vector<RuntimeSource>& sources);

// Reads the document at start-up. Never fails: a missing, unreadable or
// blank file is an empty list; a document that does not read is an empty
// list after the warning "Failed to parse {path}: {error}".
std::vector<RuntimeSource> load_runtime_sources(const std::filesystem::path& path);

}  // namespace kelm::sources::kinds

namespace kelm::core {

template <>
struct RecordInfo<sources::kinds::InjectSource> {
    using R = sources::kinds::InjectSource;
    static constexpr std::string_view name = "InjectSource";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),           field("name", &R::name),
        field("payload", &R::payload).required(), field("interval_ms", &R::interval_ms),
        field("schedule", &R::schedule),
    };
};

template <>
struct ChoiceInfo<sources::kinds::RuntimeSource> {
    static constexpr std::string_view name = "RuntimeSource";
    static constexpr std::string_view tag = "kind";
    // Also `["modbus", <the record's values in declared order>]`.
    static constexpr bool array_form = true;
    // Errors name the kind's own record ("struct ModbusDevice").
    static constexpr bool newtype_records = true;
    static inline const auto alternatives = std::tuple{
        alternative<sources::http::HttpSource>("http"),
        alternative<sources::kinds::InjectSource>("inject"),
        alternative<sources::modbus::ModbusDevice>("modbus"),
        alternative<sources::ethernetip::EthernetIpDevice>("ethernetip"),
        alternative<bus::MqttSubscription>("mqtt"),
        alternative<postgres::ClickHouseQuery>("clickhouse"),
        alternative<postgres::PostgresQuery>("postgres"),
    };
};

}  // namespace kelm::core
