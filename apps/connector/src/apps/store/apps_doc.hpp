// The apps document (`apps.json`): every app of the instance with its draft
// and published copy, and the example apps once seeded. Read by the same
// rules from the file, from a version's definitions and from a layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/app_entry.hpp"
#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::apps {

struct AppsDoc {
    // Format version; written back as read.
    std::uint32_t schema = 1;
    std::map<std::string, AppEntry> apps;
    // Sorted, without duplicates.
    std::vector<std::string> seeded;
};

// Unknown members are dropped, a member given twice refuses the text.
Result<AppsDoc> read_apps_doc_text(std::string_view text);
Result<AppsDoc> read_apps_doc_value(const nlohmann::json& value);

// Indented by two spaces, no final newline: the bytes of `apps.json`.
std::string apps_doc_text(const AppsDoc& doc);
nlohmann::json apps_doc_value(const AppsDoc& doc);
nlohmann::json app_entry_value(const AppEntry& entry);

// Keeps `seeded` an ordered set.
void add_seeded(AppsDoc& doc, std::string id);
bool is_seeded(const AppsDoc& doc, std::string_view id);

}  // namespace kelm::apps

namespace kelm::core {

template <>
struct RecordInfo<apps::AppEntry> {
    using R = apps::AppEntry;
    static constexpr std::string_view name = "Entry";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("slug", &R::slug).required(),
        field("draft", &R::draft).required(),
        field("published", &R::published).write_null(),
        field("rev", &R::rev).required(),
        field("published_rev", &R::published_rev).required(),
        field("updated_at", &R::updated_at).required(),
        field("updated_by", &R::updated_by).required(),
        field("published_at", &R::published_at).write_null(),
        field("published_by", &R::published_by).write_null(),
    };
};

template <>
struct RecordInfo<apps::AppsDoc> {
    using R = apps::AppsDoc;
    static constexpr std::string_view name = "Doc";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{
        field("schema", &R::schema).required(),
        field("apps", &R::apps),
        field("seeded", &R::seeded),
    };
};

extern template Result<apps::AppsDoc> read_value<apps::AppsDoc>(ValueSource&, NullPolicy);
extern template void write_value<apps::AppsDoc>(JsonWriter&, const apps::AppsDoc&);
extern template void write_value<apps::AppEntry>(JsonWriter&, const apps::AppEntry&);

}  // namespace kelm::core
