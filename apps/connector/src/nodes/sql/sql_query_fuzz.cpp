// Fuzz target for the sql node's statement check: any text either compiles
// or fails with a message naming the node; a compiled statement has no
// placeholder left and numbers each distinct parameter once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodes/sql/sql_query.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "sql_query_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelm::pipeline::nodes::sql::compile_sql_query;
    using kelm::pipeline::nodes::sql::SqlNodeSpec;
    const SqlNodeSpec spec{.id = "f", .query = std::string(reinterpret_cast<const char*>(data), size)};
    auto compiled = compile_sql_query(spec);
    if (!compiled) {
        if (!compiled.error().message.starts_with("sql node 'f': "))
            fault("message without the node", compiled.error().message);
        return 0;
    }
    const std::string& text = compiled->text;
    const auto open = text.find("${");
    if (open != std::string::npos && text.find('}', open) != std::string::npos) fault("placeholder left", text);
    const auto& params = compiled->params;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (std::find(params.begin() + static_cast<std::ptrdiff_t>(i) + 1, params.end(), params[i]) != params.end())
            fault("parameter numbered twice", text);
    auto again = compile_sql_query(spec);
    if (!again || *again != *compiled) fault("not deterministic", text);
    return 0;
}
