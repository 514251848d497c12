// Reading, naming, checking and writing run-time sources.
#include "sources/kinds/runtime_source.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "sources/sources_log.hpp"

namespace kelm::sources::kinds {

namespace {

template <class R>
void write_record_with_nulls(core::JsonWriter& w, const R& record) {
    std::apply([&](const auto&... f) { (core::record_detail::write_field(w, f.write_null(), record), ...); },
               core::RecordInfo<R>::fields);
}

void write_one(core::JsonWriter& w, const RuntimeSource& source) {
    w.begin_object();
    w.key("kind");
    w.string(runtime_source_kind(source));
    std::visit([&](const auto& record) { write_record_with_nulls(w, record); }, source);
    w.end_object();
}

}  // namespace

std::string_view runtime_source_kind(const RuntimeSource& source) {
    static constexpr std::string_view kinds[] = {"http", "inject",     "modbus",  "ethernetip",
                                                 "mqtt", "clickhouse", "postgres"};
    return kinds[source.index()];
}

const std::string& runtime_source_id(const RuntimeSource& source) {
    return std::visit([](const auto& record) -> const std::string& { return record.id; }, source);
}

std::string runtime_source_key(const RuntimeSource& source) {
    return fmt::format("{}:{}", runtime_source_kind(source), runtime_source_id(source));
}

std::string runtime_adapter_name(const RuntimeSource& source) {
    return fmt::format("rt:{}:{}", runtime_source_kind(source), runtime_source_id(source));
}

std::optional<std::string> runtime_source_schedule(const RuntimeSource& source) {
    return std::visit(
        [](const auto& record) -> std::optional<std::string> {
            if constexpr (requires { record.schedule; })
                return record.schedule;
            else
                return std::nullopt;
        },
        source);
}

Result<void> validate_runtime_source(const RuntimeSource& source) {
    if (core::is_blank(runtime_source_id(source)))
        return fail(fmt::format("{} source id must be non-empty", runtime_source_kind(source)));
    // The Modbus device checks belong to the Modbus adapter and join here
    // when it is built.
    return {};
}

Result<RuntimeSource> read_runtime_source_text(std::string_view text) {
    return core::read_json_text<RuntimeSource>(text);
}

Result<RuntimeSource> read_runtime_source_value(const nlohmann::json& value) {
    return core::read_json_value<RuntimeSource>(value);
}

Result<std::vector<RuntimeSource>> read_runtime_sources_text(std::string_view text) {
    return core::read_json_text<std::vector<RuntimeSource>>(text);
}

std::string write_runtime_sources(const std::vector<RuntimeSource>& sources) {
    std::string out;
    core::JsonWriter w(out, 2);
    w.begin_array();
    for (const auto& s : sources) write_one(w, s);
    w.end_array();
    return out;
}

std::vector<RuntimeSource> load_runtime_sources(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !core::is_valid_utf8(text) || core::is_blank(text)) return {};
    auto log = module_logger("kelm_loom::adapters");
    auto list = read_runtime_sources_text(text);
    if (!list) {
        log->warn("Failed to parse {}: {}", path.string(), list.error().with_path());
        return {};
    }
    log->info("Loaded {} runtime source(s) from {}", list->size(), path.string());
    return std::move(*list);
}

}  // namespace kelm::sources::kinds
