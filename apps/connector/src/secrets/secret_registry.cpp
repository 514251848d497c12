// The secret-value registry and the scrubbing of texts and JSON values.
#include "secrets/secret_registry.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "xml/xml_value.hpp"

namespace kelm::secrets {

namespace {

// The content of the JSON string that holds `s`, without the quotes.
std::string json_escaped(std::string_view s) {
    std::string out;
    core::append_json_string(out, s);
    return out.substr(1, out.size() - 2);
}

bool longer_first(const std::string& a, const std::string& b) {
    return a.size() > b.size();
}

// The first four bytes of a form (every form is at least that long).
std::uint32_t prefix_of(std::string_view s) {
    std::uint32_t key = 0;
    std::memcpy(&key, s.data(), sizeof key);
    return key;
}

}  // namespace

std::vector<std::string> shown_forms(std::string_view value) {
    std::vector<std::string> forms{std::string(value)};
    auto add = [&forms](std::string form) {
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    };
    std::string once = json_escaped(value);
    if (once != value) {
        add(json_escaped(once));
        add(std::move(once));
    }
    add(core::percent_encode(value));
    add(xml::xml_escape(value));
    std::stable_sort(forms.begin(), forms.end(), longer_first);
    return forms;
}

void SecretRegistry::add(std::string_view value) {
    if (value.size() < kMinValueBytes) return;
    {
        std::shared_lock lock(mutex_);
        const auto it = values_.find(value);
        if (it != values_.end() && it->second.plain) {
            it->second.added.store(++sequence_, std::memory_order_relaxed);
            return;
        }
    }
    std::unique_lock lock(mutex_);
    insert_locked(std::string(value), true);
}

void SecretRegistry::remove(std::string_view value) {
    std::unique_lock lock(mutex_);
    unuse_locked(std::string(value), true);
}

void SecretRegistry::hold(std::string_view holder, std::string_view value) {
    {
        std::shared_lock lock(mutex_);
        const auto it = holders_.find(holder);
        if (it != holders_.end() && it->second == value) return;
    }
    std::unique_lock lock(mutex_);
    const auto it = holders_.find(holder);
    if (it != holders_.end()) {
        if (it->second == value) return;
        const std::string previous = std::move(it->second);
        holders_.erase(it);
        unuse_locked(previous, false);
    }
    if (value.size() < kMinValueBytes) return;
    holders_.emplace(std::string(holder), std::string(value));
    insert_locked(std::string(value), false);
}

void SecretRegistry::release(std::string_view holder) {
    std::unique_lock lock(mutex_);
    const auto it = holders_.find(holder);
    if (it == holders_.end()) return;
    const std::string previous = std::move(it->second);
    holders_.erase(it);
    unuse_locked(previous, false);
}

bool SecretRegistry::contains(std::string_view value) const {
    std::shared_lock lock(mutex_);
    return values_.contains(value);
}

std::size_t SecretRegistry::size() const {
    std::shared_lock lock(mutex_);
    return values_.size();
}

void SecretRegistry::insert_locked(const std::string& value, bool plain) {
    auto it = values_.find(value);
    if (it == values_.end()) {
        make_room_locked();
        it = values_.try_emplace(value).first;
        add_patterns_locked(value);
    }
    Entry& entry = it->second;
    if (plain) {
        entry.plain = true;
        entry.added.store(++sequence_, std::memory_order_relaxed);
    } else {
        ++entry.holders;
    }
}

void SecretRegistry::unuse_locked(const std::string& value, bool plain_only) {
    const auto it = values_.find(value);
    if (it == values_.end()) return;
    Entry& entry = it->second;
    if (plain_only) {
        entry.plain = false;
    } else if (entry.holders > 0) {
        --entry.holders;
    }
    if (entry.holders == 0 && !entry.plain) {
        remove_patterns_locked(value);
        values_.erase(it);
    }
}

void SecretRegistry::make_room_locked() {
    while (values_.size() >= bound_) {
        auto oldest = values_.end();
        for (auto it = values_.begin(); it != values_.end(); ++it) {
            if (it->second.holders > 0) continue;
            if (oldest == values_.end() || it->second.added.load(std::memory_order_relaxed) <
                                               oldest->second.added.load(std::memory_order_relaxed)) {
                oldest = it;
            }
        }
        // Everything left is current: the registry grows rather than
        // unmask a secret in use.
        if (oldest == values_.end()) return;
        remove_patterns_locked(oldest->first);
        values_.erase(oldest);
    }
}

// A form shorter than a value may be (the XML form drops control
// characters, so it can be empty) is no pattern: an empty one never ends
// the search, and a short one masks every word that holds it.
static std::vector<std::string> pattern_forms(std::string_view value) {
    auto forms = shown_forms(value);
    std::erase_if(forms, [](const std::string& form) { return form.size() < SecretRegistry::kMinValueBytes; });
    return forms;
}

void SecretRegistry::add_patterns_locked(const std::string& value) {
    for (std::string& form : pattern_forms(value)) {
        ++prefixes_[prefix_of(form)];
        const auto at = std::upper_bound(patterns_.begin(), patterns_.end(), form, longer_first);
        patterns_.insert(at, std::move(form));
    }
}

void SecretRegistry::remove_patterns_locked(const std::string& value) {
    for (const std::string& form : pattern_forms(value)) {
        const auto [first, last] = std::equal_range(patterns_.begin(), patterns_.end(), form, longer_first);
        const auto it = std::find(first, last, form);
        if (it == last) continue;
        patterns_.erase(it);
        const auto prefix = prefixes_.find(prefix_of(form));
        if (prefix != prefixes_.end() && --prefix->second == 0) prefixes_.erase(prefix);
    }
}

bool SecretRegistry::may_hold_a_value_locked(std::string_view text) const {
    if (prefixes_.empty() || text.size() < kMinValueBytes) return false;
    for (std::size_t i = 0; i + kMinValueBytes <= text.size(); ++i) {
        if (prefixes_.contains(prefix_of(text.substr(i)))) return true;
    }
    return false;
}

std::optional<std::string> SecretRegistry::scrub(std::string_view text) const {
    std::shared_lock lock(mutex_);
    // Most texts hold no secret: one pass over the text rules that out
    // without a search per registered value.
    if (!may_hold_a_value_locked(text)) return std::nullopt;
    // Every place of every value in the text as it came, merged where they
    // overlap: masked one after another, the first would cut an
    // overlapping value's place apart and leave the rest of it in clear.
    // A value that overlaps itself ("0000" in a run of zeros) is found at
    // every byte: its run is kept as one place as it is found.
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (const std::string& pattern : patterns_) {
        const std::size_t first = places.size();
        for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
            if (places.size() > first && at < places.back().second)
                places.back().second = at + pattern.size();
            else
                places.emplace_back(at, at + pattern.size());
        }
    }
    if (places.empty()) return std::nullopt;
    std::sort(places.begin(), places.end());
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < places.size();) {
        std::size_t end = places[i].second;
        std::size_t next = i + 1;
        while (next < places.size() && places[next].first < end) end = std::max(end, places[next++].second);
        out.append(text, from, places[i].first - from);
        out.append(kMaskWord);
        from = end;
        i = next;
    }
    out.append(text, from);
    return out;
}

SecretRegistry& secret_registry() {
    static SecretRegistry registry;
    return registry;
}

void register_secret_value(std::string_view value) {
    secret_registry().add(value);
}

void unregister_secret_value(std::string_view value) {
    secret_registry().remove(value);
}

void hold_secret_value(std::string_view holder, std::string_view value) {
    secret_registry().hold(holder, value);
}

void release_secret_value(std::string_view holder) {
    secret_registry().release(holder);
}

std::string redact_secret_values(std::string text) {
    if (auto scrubbed = secret_registry().scrub(text)) return std::move(*scrubbed);
    return text;
}

void redact_secret_values_in_json(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (auto scrubbed = secret_registry().scrub(text)) text = std::move(*scrubbed);
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) redact_secret_values_in_json(item);
    }
}

std::string scrub_secrets(std::string_view message) {
    if (auto scrubbed = secret_registry().scrub(message)) return std::move(*scrubbed);
    return std::string(message);
}

}  // namespace kelm::secrets
