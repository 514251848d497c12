// Reading, naming, checking and writing run-time sources.
#include "sources/kinds/runtime_source.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::sources::kinds {

namespace {

// The document's settings rules refuse a null list or record; only the
// configuration file reads one as empty.
constexpr auto kDocumentNulls = core::JsonNulls::never_empty;

// Every member in declared order, an absent one as null, down into the
// records of a list (a device's registers or tags) too.
template <class R>
void write_record_with_nulls(core::JsonWriter& w, const R& record);

template <class M>
constexpr bool is_record_list() {
    if constexpr (core::record_detail::is_vector<M>::value)
        return core::Record<typename M::value_type>;
    else
        return false;
}

template <class F, class R>
void write_field_with_nulls(core::JsonWriter& w, const F& f, const R& record) {
    using M = typename F::Member;
    if constexpr (is_record_list<M>()) {
        w.key(f.key);
        w.begin_array();
        for (const auto& element : record.*f.member) {
            w.begin_object();
            write_record_with_nulls(w, element);
            w.end_object();
        }
        w.end_array();
    } else {
        core::record_detail::write_field(w, f.write_null(), record);
    }
}

template <class R>
void write_record_with_nulls(core::JsonWriter& w, const R& record) {
    core::RecordInfo<R>::fields.apply([&](const auto&... f) { (write_field_with_nulls(w, f, record), ...); });
}

void write_one(core::JsonWriter& w, const RuntimeSource& source) {
    w.begin_object();
    w.key("kind");
    w.string(runtime_source_kind(source));
    std::visit([&](const auto& record) { write_record_with_nulls(w, record); }, source);
    w.end_object();
}

// A buffered object loses the earlier of two equal keys, so a repeated
// `kind` is looked for in the text before the record is read. Anything else
// the look finds wrong is left to the reader to report.
enum class KindScan { clean, repeated, unreadable };

// The cursor stands before an object; reads it to its end.
KindScan scan_object_kind(core::JsonTextSource& src, Error& repeated) {
    if (!src.begin_map("a map")) return KindScan::unreadable;
    bool seen = false;
    while (true) {
        auto key = src.next_key();
        if (!key) return KindScan::unreadable;
        if (!*key) return KindScan::clean;
        if (**key == "kind") {
            if (seen) {
                repeated = src.error("duplicate field `kind`");
                return KindScan::repeated;
            }
            seen = true;
        }
        if (!src.skip()) return KindScan::unreadable;
    }
}

std::optional<Error> repeated_kind_in_element(std::string_view text) {
    core::JsonTextSource src(text);
    auto kind = src.peek();
    Error repeated;
    if (kind && *kind == core::ValueKind::map && scan_object_kind(src, repeated) == KindScan::repeated) return repeated;
    return std::nullopt;
}

std::optional<Error> repeated_kind_in_list(std::string_view text) {
    core::JsonTextSource src(text);
    auto kind = src.peek();
    if (!kind || *kind != core::ValueKind::sequence || !src.begin_seq("a sequence")) return std::nullopt;
    for (std::size_t i = 0;; ++i) {
        auto more = src.next_element();
        if (!more || !*more) return std::nullopt;
        auto element = src.peek();
        if (!element) return std::nullopt;
        if (*element != core::ValueKind::map) {
            if (!src.skip()) return std::nullopt;
            continue;
        }
        Error repeated;
        switch (scan_object_kind(src, repeated)) {
            case KindScan::clean: break;
            case KindScan::unreadable: return std::nullopt;
            case KindScan::repeated: repeated.path = fmt::format("[{}]", i); return repeated;
        }
    }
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
    if (const auto* device = std::get_if<modbus::ModbusDevice>(&source)) return device->validate();
    return {};
}

Result<RuntimeSource> read_runtime_source_text(std::string_view text) {
    if (auto repeated = repeated_kind_in_element(text)) return fail(std::move(*repeated));
    return core::read_json_text<RuntimeSource>(text, kDocumentNulls);
}

Result<RuntimeSource> read_runtime_source_value(const nlohmann::json& value) {
    return core::read_json_value<RuntimeSource>(value, kDocumentNulls);
}

Result<std::vector<RuntimeSource>> read_runtime_sources_text(std::string_view text) {
    auto list = core::read_json_text<std::vector<RuntimeSource>>(text, kDocumentNulls);
    auto repeated = repeated_kind_in_list(text);
    if (!repeated) return list;
    // An element before the repeated kind may fail first.
    if (!list) {
        const std::string& at = list.error().path;
        const auto element_of = [](const std::string& path) -> std::size_t {
            return path.starts_with("[") ? std::strtoull(path.c_str() + 1, nullptr, 10) : SIZE_MAX;
        };
        if (element_of(at) < element_of(repeated->path)) return list;
    }
    return fail(std::move(*repeated));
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
    const auto text = core::read_utf8_file(path.string());
    if (!text || core::is_blank(*text)) return {};
    auto log = core::module_logger("kelm_loom::adapters");
    auto list = read_runtime_sources_text(*text);
    if (!list) {
        log->warn("Failed to parse {}: {}", path.string(), list.error().with_path());
        return {};
    }
    log->info("Loaded {} runtime source(s) from {}", list->size(), path.string());
    return std::move(*list);
}

}  // namespace kelm::sources::kinds
