#include "apps/store/apps_doc.hpp"

#include <algorithm>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record_read.hpp"

namespace kelm::core {
template Result<apps::AppsDoc> read_value<apps::AppsDoc>(ValueSource&, NullPolicy);
template void write_value<apps::AppsDoc>(JsonWriter&, const apps::AppsDoc&);
template void write_value<apps::AppEntry>(JsonWriter&, const apps::AppEntry&);
}  // namespace kelm::core

namespace kelm::apps {
namespace {

Result<AppsDoc> normalised(Result<AppsDoc> doc) {
    if (!doc) return doc;
    auto& seeded = doc->seeded;
    std::sort(seeded.begin(), seeded.end());
    seeded.erase(std::unique(seeded.begin(), seeded.end()), seeded.end());
    return doc;
}

}  // namespace

Result<AppsDoc> read_apps_doc_text(std::string_view text) {
    // The service's own file: a definition as deep as a request may carry
    // sits a few levels deeper here.
    return normalised(core::read_stored_json_text<AppsDoc>(text));
}

Result<AppsDoc> read_apps_doc_value(const nlohmann::json& value) {
    return normalised(core::read_json_value<AppsDoc>(value));
}

std::string apps_doc_text(const AppsDoc& doc) {
    std::string out;
    core::JsonWriter writer(out, 2);
    core::write(writer, doc);
    return out;
}

nlohmann::json apps_doc_value(const AppsDoc& doc) {
    return core::to_json_value(doc);
}

nlohmann::json app_entry_value(const AppEntry& entry) {
    return core::to_json_value(entry);
}

void add_seeded(AppsDoc& doc, std::string id) {
    const auto at = std::lower_bound(doc.seeded.begin(), doc.seeded.end(), id);
    if (at == doc.seeded.end() || *at != id) doc.seeded.insert(at, std::move(id));
}

bool is_seeded(const AppsDoc& doc, std::string_view id) {
    return std::binary_search(doc.seeded.begin(), doc.seeded.end(), id, std::less<>{});
}

}  // namespace kelm::apps
