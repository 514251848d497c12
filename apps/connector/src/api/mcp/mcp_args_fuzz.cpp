// Fuzz target for the tool argument readers and the schema writer: the first
// byte picks an argument type, the rest is the arguments object as JSON text
// (repeated members kept). Reading either succeeds, and the record written
// back reads again to the same text, or fails with the invalid-arguments
// message; the type's published schema is always an object schema.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/args_cases.hpp"
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/args_events.hpp"
#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_printers.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/assurance_args.hpp"
#include "api/mcp/input_schema.hpp"
#include "core/json_text_reader.hpp"

namespace {

using namespace kelm::api::mcp;

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "mcp_args_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The members of a JSON object text in document order, repeats included;
// nothing when the text is not an object.
bool entries_from_text(std::string_view text, ArgEntries& out) {
    kelm::core::JsonTextSource src(text);
    if (!src.begin_map("a map")) return false;
    while (true) {
        auto key = src.next_key();
        if (!key) return false;
        if (!*key) break;
        auto value = src.read_json();
        if (!value) return false;
        out.emplace_back(std::move(**key), std::move(*value));
    }
    return static_cast<bool>(src.finish());
}

template <class T>
void exercise(const ArgEntries& entries) {
    const auto& schema = input_schema_for<T>();
    if (!schema || !(*schema)->is_object() || (*schema)->at("type") != "object") fault("bad schema", "");
    const std::string_view tool = "fuzz_tool";
    auto read = read_args<T>(tool, entries);
    if (!read) {
        const std::string& m = read.error().message;
        if (!m.starts_with("invalid arguments for `fuzz_tool`: ") || !m.ends_with(". See the tool's input schema."))
            fault("unexpected message", m);
        return;
    }
    const std::string written = kelm::core::write_json_text(*read);
    auto again = read_args<T>(tool, nlohmann::json::parse(written));
    if (!again) fault("written record does not read back", again.error().message);
    if (kelm::core::write_json_text(*again) != written) fault("record changed in a round trip", written);
}

using Types = std::tuple<NoArgs, IdArgs, ApprovalIdArgs, ListCasesArgs, BulkCasesArgs, LinkCaseArgs, TraceArgs,
                         EditDeadLetterArgs, BulkDeadLettersArgs, UpsertEventTypeArgs, UpsertLookupEntriesArgs,
                         ConnectArgs, DisconnectArgs, DeployFlowArgs, WatchDebugArgs, RunJobArgs, TraceJobsArgs,
                         GetExampleArgs, DiffVersionsArgs, MonthlyReportArgs>;

template <std::size_t I = 0>
void dispatch(std::size_t which, const ArgEntries& entries) {
    if constexpr (I < std::tuple_size_v<Types>) {
        if (which == I) return exercise<std::tuple_element_t<I, Types>>(entries);
        dispatch<I + 1>(which, entries);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t which = data[0] % std::tuple_size_v<Types>;
    ArgEntries entries;
    if (!entries_from_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), entries)) return 0;
    dispatch(which, entries);
    return 0;
}
