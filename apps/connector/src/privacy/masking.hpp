// Masking of what the service shows: configured field and value patterns
// (`privacy.mask`), the personal-data fields of business-event envelopes and
// the registered secret values. Masking applies where data leaves; what a
// store keeps stays whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace kelm::privacy {

struct PrivacyConfig;

// Lower-case ASCII segments, "*" matching any run of characters.
using FieldPattern = std::vector<std::string>;

// The compiled masking rules, in configuration order.
struct PrivacyRules {
    std::vector<FieldPattern> field_patterns;
    std::vector<std::shared_ptr<const re2::RE2>> value_patterns;
};

// Splits `text` at ".", drops empty pieces, lowers each in ASCII and appends
// the pieces as one pattern (nothing when no piece is left).
void add_mask_field(std::vector<FieldPattern>& patterns, std::string_view text);

// True when some pattern of N segments matches the last N names of the key
// path (names lowered in ASCII, each segment a glob over the whole name).
bool match_mask_path(const std::vector<FieldPattern>& patterns, const std::vector<std::string>& key_path);

// The rules of a `privacy.mask` list: presets "@pii" and "@pii-values",
// "regex:" value patterns (RE2 syntax, linear time) and field patterns.
// Errors: "privacy.mask: unknown preset '{}' (@pii or @pii-values)",
// "privacy.mask: bad regex '{}': {}".
Result<PrivacyRules> build_privacy_rules(const PrivacyConfig& config);

// Installs the process-wide rules; a walk that holds the previous rules
// finishes with them.
void set_privacy_rules(PrivacyRules rules);
// The current process-wide rules (empty until the first install).
std::shared_ptr<const PrivacyRules> privacy_rules();

// Replaces every match of the value patterns in `text` by the mask word, the
// patterns in order (each sees what the earlier ones left).
void mask_value_patterns(const PrivacyRules& rules, std::string& text);

// Applies the field and value patterns to `value` in place. `key_path` is
// the path of member names to `value`; it is the same again on return.
void redact_value_tree(const PrivacyRules& rules, nlohmann::json& value, std::vector<std::string>& key_path);

// One step of a personal-data path inside an event's "data": a member, or
// every item of an array.
struct SensitiveStep {
    std::string member;
    bool every_item = false;
    bool operator==(const SensitiveStep&) const = default;
};
using SensitivePath = std::vector<SensitiveStep>;

// Where event types come from: the personal-data paths of a type, or null
// for a type the catalogue does not know.
using SensitivePathLookup = std::function<std::shared_ptr<const std::vector<SensitivePath>>(std::string_view type)>;
// Installs the process-wide lookup (none until the event catalogue starts).
void set_sensitive_path_lookup(SensitivePathLookup lookup);

// Has the members "event_id", "type", "occurred_at" and "data".
bool is_event_envelope(const nlohmann::json& value);

// Replaces the value the path reaches by the mask word unless it is null;
// a missing member or a value of another kind masks nothing.
void mask_field_path(nlohmann::json& value, const SensitivePath& path);

// Masks the personal-data fields of every event envelope inside `value`,
// envelopes inside envelopes included, down to depth 8. Callers pass 0.
void redact_event_envelopes(nlohmann::json& value, std::size_t depth = 0);

// The whole masking of a value about to be shown: event fields, then the
// privacy rules, then the registered secret values.
void redact_value(nlohmann::json& value);

// A text about to be shown or kept for showing (a failure message): the
// registered secret values, then each match of the value patterns, become
// the mask word.
std::string redact_text(std::string text);

}  // namespace kelm::privacy
