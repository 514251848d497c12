// Field, value and event-envelope masking of JSON values.
#include "privacy/masking.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "privacy/privacy_settings.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::privacy {

namespace {

// An entry without "*" has to equal the whole name, so "pan" does not hit "company", while
// "*email*" also hits "work_email". No entry holds a ".", so each becomes a one-segment pattern
// and applies at any depth.
constexpr std::string_view kPiiFields[] = {
    "*email*",       "*e_mail*",      "*phone*",      "*mobile*",     "*msisdn*",
    "*card_number*", "*card_no*",     "*cardnumber*", "pan",          "cvv",
    "cvc",           "nik",           "ktp",          "*passport*",   "*npwp*",
    "tax_id",        "date_of_birth", "dob",          "birth_date",   "birthdate",
    "full_name",     "first_name",    "last_name",    "*account_no*", "*account_number*",
    "*iban*",        "address",       "*street*",     "password",     "*passwd*",
};

// The "\b" bounds keep a pattern from matching inside a longer run of digits: the 16-digit pattern
// leaves a 17-digit number alone.
constexpr std::string_view kPiiValues[] = {
    R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})",
    R"(\b\d{4}[ -]\d{4}[ -]\d{4}[ -]\d{1,7}\b)",
    R"(\b\d{16}\b)",
    R"(\+\d[\d \-]{7,14}\d)",
    R"(\b08\d{8,11}\b)",
};

// Nesting below this depth is not searched for envelopes.
constexpr std::size_t kMaxEnvelopeDepth = 8;

Result<std::shared_ptr<const re2::RE2>> compile(std::string_view pattern) {
    re2::RE2::Options options;
    // RE2 reports a bad pattern through ok() instead of throwing. Its own logging is off because
    // the error travels back in the result.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return fail(fmt::format("privacy.mask: bad regex '{}': {}", pattern, re->error()));
    return re;
}

// "*" matches any run of characters; every other character itself.
bool glob_match(std::string_view pattern, std::string_view name) {
    // Only the latest "*" is ever retried. With "*ab" against "aab", the star first takes nothing
    // and "a" matches, then "b" meets the second "a". The star is widened to one character,
    // matching resumes at index 1, and "ab" fits.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even
        // where the name itself has a "*".
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern text left over means the name was too short: "cvv" does not match "cv".
    return p == pattern.size();
}

struct RulesSlot {
    std::shared_mutex mutex;
    // Starts as an empty rule set, not null, so callers can dereference the current rules without
    // a check.
    std::shared_ptr<const PrivacyRules> rules = std::make_shared<const PrivacyRules>();
};

RulesSlot& rules_slot() {
    static RulesSlot slot;
    return slot;
}

struct LookupSlot {
    std::shared_mutex mutex;
    // Null while no lookup is installed; envelopes are then walked but nothing in them is masked.
    std::shared_ptr<const SensitivePathLookup> lookup;
};

LookupSlot& lookup_slot() {
    static LookupSlot slot;
    return slot;
}

// Returns a counted copy, so the lookup runs without the lock held and stays alive if another
// thread replaces it meanwhile.
std::shared_ptr<const SensitivePathLookup> current_lookup() {
    auto& slot = lookup_slot();
    std::shared_lock lock(slot.mutex);
    return slot.lookup;
}

// `at` is the index of the next step to take. For the steps "items", every item, "email", the
// value {"items":[{"email":"a"},{"email":null}]} gets its first email masked and keeps the null.
void mask_steps(nlohmann::json& value, const SensitivePath& path, std::size_t at) {
    if (at == path.size()) {
        // Whatever the path ends at is replaced whole, an object or array included.
        if (!value.is_null()) value = std::string(secrets::kMaskWord);
        return;
    }
    const SensitiveStep& step = path[at];
    if (step.every_item) {
        if (!value.is_array()) return;
        for (auto& item : value) mask_steps(item, path, at + 1);
        return;
    }
    if (!value.is_object()) return;
    // Uses find because operator[] on a mutable object would insert a null member for a missing
    // name.
    const auto it = value.find(step.member);
    if (it != value.end()) mask_steps(*it, path, at + 1);
}

void redact_envelopes_with(const SensitivePathLookup* lookup, nlohmann::json& value, std::size_t depth) {
    // Array and object levels both count, so values at depth 8 are still examined and those at
    // depth 9 are not.
    if (depth > kMaxEnvelopeDepth) return;
    if (value.is_array()) {
        for (auto& item : value) redact_envelopes_with(lookup, item, depth + 1);
        return;
    }
    if (!value.is_object()) return;
    if (lookup != nullptr && is_event_envelope(value)) {
        const auto& type = value["type"];
        if (type.is_string()) {
            if (const auto paths = (*lookup)(type.get_ref<const std::string&>())) {
                // The outer envelope's paths are applied before the loop below descends, so an
                // inner envelope under "data" is visited after them.
                auto& data = value["data"];
                for (const auto& path : *paths) mask_field_path(data, path);
            }
        }
    }
    for (auto& [name, member] : value.items()) redact_envelopes_with(lookup, member, depth + 1);
}

}  // namespace

void mask_value_patterns(const PrivacyRules& rules, std::string& text) {
    for (const auto& re : rules.value_patterns) {
        if (!re2::RE2::PartialMatch(text, *re)) continue;
        // The replacement holds no backslash, which RE2 would read as a group reference, so it
        // goes in literally.
        re2::RE2::GlobalReplace(&text, *re, "***");
    }
}

void add_mask_field(std::vector<FieldPattern>& patterns, std::string_view text) {
    FieldPattern pattern;
    std::size_t from = 0;
    // For "Customer..Email" the pieces are "customer", an empty one that is dropped, and "email".
    // The last round sets `from` one past the size, which ends the loop.
    while (from <= text.size()) {
        std::size_t dot = text.find('.', from);
        if (dot == std::string_view::npos) dot = text.size();
        if (dot > from) pattern.push_back(core::ascii_lower(text.substr(from, dot - from)));
        from = dot + 1;
    }
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
}

bool match_mask_path(const std::vector<FieldPattern>& patterns, const std::vector<std::string>& key_path) {
    for (const auto& pattern : patterns) {
        // Also keeps the unsigned subtraction below from wrapping round. For the pattern
        // "customer.email" and the path order, customer, email, the offset is 1.
        if (pattern.size() > key_path.size()) continue;
        const std::size_t offset = key_path.size() - pattern.size();
        bool all = true;
        for (std::size_t i = 0; i < pattern.size() && all; ++i) {
            all = glob_match(pattern[i], core::ascii_lower(key_path[offset + i]));
        }
        if (all) return true;
    }
    return false;
}

// The first bad entry ends the build with its error, so a caller gets either the complete rules or
// none.
Result<PrivacyRules> build_privacy_rules(const PrivacyConfig& config) {
    PrivacyRules rules;
    for (const std::string& raw : config.mask) {
        const std::string_view entry = core::trim_unicode(raw);
        if (entry.empty()) continue;
        if (entry == "@pii") {
            for (std::string_view field : kPiiFields) add_mask_field(rules.field_patterns, field);
        } else if (entry == "@pii-values") {
            for (std::string_view pattern : kPiiValues) {
                auto re = compile(pattern);
                if (!re) return std::unexpected(std::move(re.error()));
                rules.value_patterns.push_back(std::move(*re));
            }
        } else if (entry.starts_with('@')) {
            // Reached only after both presets were compared, so a field pattern cannot begin with
            // "@".
            return fail(fmt::format("privacy.mask: unknown preset '{}' (@pii or @pii-values)", entry));
        } else if (entry.starts_with("regex:")) {
            // Six is the length of "regex:". What follows is compiled as written, neither lowered
            // nor trimmed again.
            auto re = compile(entry.substr(6));
            if (!re) return std::unexpected(std::move(re.error()));
            rules.value_patterns.push_back(std::move(*re));
        } else {
            add_mask_field(rules.field_patterns, entry);
        }
    }
    return rules;
}

void set_privacy_rules(PrivacyRules rules) {
    // Built before the lock is taken, so readers wait only for a pointer swap.
    auto fresh = std::make_shared<const PrivacyRules>(std::move(rules));
    auto& slot = rules_slot();
    std::unique_lock lock(slot.mutex);
    slot.rules.swap(fresh);
    // The previous rules are let go outside the lock (with `fresh`).
    lock.unlock();
}

std::shared_ptr<const PrivacyRules> privacy_rules() {
    auto& slot = rules_slot();
    std::shared_lock lock(slot.mutex);
    return slot.rules;
}

namespace {

// The walk of one value: for each name on the key path, which segments of
// the field patterns it matches, found once as the name is entered. Matched
// again at every member below it, a long name was lowered and globbed once
// per descendant, a record's cost the product of the two.
class TreeWalk {
public:
    TreeWalk(const PrivacyRules& rules, std::vector<std::string>& key_path) : rules_(rules), key_path_(key_path) {
        // Names already on the path get their flags first, so a pattern such as "customer.email"
        // can match when the walk starts below "customer".
        for (const auto& name : key_path_) segment_hits_.push_back(hits_of(name));
    }

    void walk(nlohmann::json& value) {
        if (value.is_string()) {
            mask_value_patterns(rules_, value.get_ref<std::string&>());
        } else if (value.is_array()) {
            // Items add no name to the path: "items.email" matches the email of each object in an
            // "items" array.
            for (auto& item : value) walk(item);
        } else if (value.is_object()) {
            for (auto& [name, member] : value.items()) {
                // The name and its flags are pushed together before the test, since masked() reads
                // the last entries, and popped together afterwards to restore the caller's path.
                key_path_.push_back(name);
                segment_hits_.push_back(hits_of(name));
                // A masked member is not descended into, and its kind does not matter: numbers and
                // objects become the mask word too.
                if (!member.is_null() && masked())
                    member = std::string(secrets::kMaskWord);
                else
                    walk(member);
                segment_hits_.pop_back();
                key_path_.pop_back();
            }
        }
    }

private:
    // A flag per segment of every pattern, in order.
    std::vector<char> hits_of(const std::string& name) const {
        const std::string lowered = core::ascii_lower(name);
        std::vector<char> hits;
        for (const auto& pattern : rules_.field_patterns)
            for (const auto& segment : pattern) hits.push_back(glob_match(segment, lowered) ? 1 : 0);
        return hits;
    }

    // As `match_mask_path` over the key path.
    bool masked() const {
        // Index of the current pattern's first flag in the flat lists of hits_of(). With patterns
        // "a.b" and "c" the flags are 0, 1 and 2, so "c" starts at 2.
        std::size_t first_segment = 0;
        for (const auto& pattern : rules_.field_patterns) {
            const std::size_t n = pattern.size();
            if (n <= segment_hits_.size()) {
                const std::size_t offset = segment_hits_.size() - n;
                bool all = true;
                for (std::size_t i = 0; i < n && all; ++i) all = segment_hits_[offset + i][first_segment + i] != 0;
                if (all) return true;
            }
            // Advances for a pattern longer than the path as well; otherwise later patterns would
            // read the wrong flags.
            first_segment += n;
        }
        return false;
    }

    const PrivacyRules& rules_;
    std::vector<std::string>& key_path_;
    // One entry per name in `key_path_`, in the same order.
    std::vector<std::vector<char>> segment_hits_;
};

}  // namespace

void redact_value_tree(const PrivacyRules& rules, nlohmann::json& value, std::vector<std::string>& key_path) {
    TreeWalk(rules, key_path).walk(value);
}

void set_sensitive_path_lookup(SensitivePathLookup lookup) {
    // An empty function is stored as null, so a single null check before the call is enough.
    auto fresh = lookup ? std::make_shared<const SensitivePathLookup>(std::move(lookup)) : nullptr;
    auto& slot = lookup_slot();
    // Declared after `fresh`, the lock is released first on return, and the previous lookup is let
    // go outside it.
    std::unique_lock lock(slot.mutex);
    slot.lookup.swap(fresh);
}

bool is_event_envelope(const nlohmann::json& value) {
    return value.is_object() && value.contains("event_id") && value.contains("type") && value.contains("occurred_at") &&
           value.contains("data");
}

void mask_field_path(nlohmann::json& value, const SensitivePath& path) {
    mask_steps(value, path, 0);
}

void redact_event_envelopes(nlohmann::json& value, std::size_t depth) {
    // One copy serves the whole walk, so all envelopes in a value are masked by the same lookup.
    const auto lookup = current_lookup();
    redact_envelopes_with(lookup.get(), value, depth);
}

void redact_value(nlohmann::json& value) {
    // Runs first so that each "type" is looked up before the secret and value patterns can rewrite
    // that string.
    redact_event_envelopes(value, 0);
    // Secrets go whole first, as in a text: a value pattern matching inside
    // one would cut it apart and leave the rest of it shown. The rules only
    // put "***" in, so nothing is left for a scrub after them.
    secrets::redact_secret_values_in_json(value);
    const auto rules = privacy_rules();
    std::vector<std::string> key_path;
    redact_value_tree(*rules, value, key_path);
}

std::string redact_text(std::string text) {
    text = secrets::redact_secret_values(std::move(text));
    // The temporary pointer lives until the call ends, which keeps these rules alive if new ones
    // are installed meanwhile. Field patterns play no part, as plain text has no member names.
    mask_value_patterns(*privacy_rules(), text);
    return text;
}

}  // namespace kelm::privacy
