// The built-in table: one row per document of apps/connector/examples/, in
// gallery order. The texts are compiled in by kelm_embed_text_table
// (apps/connector/CMakeLists.txt), which orders them by name; the order of
// the gallery is the list below.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "examples/embedded_examples.hpp"
#include "examples/example_catalogue.hpp"

namespace kelm::examples {
namespace {

constexpr std::array<std::string_view, 13> kGalleryOrder{
    "plant-modbus-deadband",   "plant-opcua-alarm-alert", "plant-focas-history",   "plant-order-to-printer",
    "plant-zebra-label-verify", "biz-webhook-erp",         "biz-nightly-sql-email", "biz-sftp-import",
    "biz-payment-reconcile",   "biz-approval-posting",    "both-link-tabs",        "both-error-compensation",
    "both-app-form-answer",
};

std::vector<BuiltinText> ordered_table() {
    const auto documents = embedded_example_documents();
    std::vector<BuiltinText> table;
    for (const auto name : kGalleryOrder) {
        const auto it = std::ranges::find(documents, name, [](const auto& row) { return row.first; });
        if (it == documents.end()) {
            // A listed document missing from the folder is a defect of the build.
            std::fprintf(stderr, "built-in example %.*s is not in apps/connector/examples\n",
                         static_cast<int>(name.size()), name.data());
            std::abort();
        }
        table.push_back({name, it->second});
    }
    return table;
}

}  // namespace

std::span<const BuiltinText> builtin_example_table() {
    static const std::vector<BuiltinText> table = ordered_table();
    return table;
}

}  // namespace kelm::examples
