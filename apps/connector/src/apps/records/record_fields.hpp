// What a stored app record looks like to every caller: its data plus the six
// system members, the columns those members stand for, the field names a
// record query accepts and fresh record ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelm::apps::records {

// The `app_records` column of a system member (`_id` → `id`, ...), none for
// any other name.
std::optional<std::string_view> system_field_column(std::string_view field);

// 1 to 64 ASCII letters, digits or '_', not starting with a digit.
bool is_valid_record_field_name(std::string_view name);

// 24 lower-case hex digits of 12 bytes from the operating system.
std::string new_record_id();

struct AppRecord {
    // The data's members (none when the text is not a JSON object), then the
    // system members over any data member of the same name. Never fails.
    static nlohmann::json from_row(std::string_view id, std::string_view data, std::int64_t rev,
                                   std::int64_t created_ms, std::int64_t updated_ms, std::string_view created_by,
                                   std::string_view updated_by);
};

// RFC 3339 UTC with three fraction digits and "Z", milliseconds floored;
// "" outside the years 0000 to 9999, which RFC 3339 cannot write.
std::string record_time_text(std::int64_t ms);

}  // namespace kelm::apps::records
