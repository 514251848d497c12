#include "sinks/push/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/health_counters.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"

namespace kelm::sinks::push {
namespace {

constexpr std::size_t kMaxMetadataDepth = 6;
constexpr std::size_t kMaxAggregatePairs = 255;
// One record's pairs are bounded above; records whose tag names change
// (a serial or an order number in the key) would add new ones for ever.
// A window summarises at most this many tags, and the deadband remembers at
// most this many last values: a value of a tag it cannot remember passes.
constexpr std::size_t kMaxWindowTags = kMaxAggregatePairs + 1;
constexpr std::size_t kMaxRememberedValues = 65'536;
// Machines whose window, status and count are held: records whose machine
// id changes (a serial in the id) would add one for ever. A record of a
// machine past the bound passes as it came, nothing thinned or held.
constexpr std::size_t kMaxHeldMachines = 8'192;

// Entries of the record's top-level metadata map and of nested JSON objects,
// so one walk serves both.
const std::string& entry_key(core::RecordMetadata::const_iterator it) {
    return it->first;
}
const nlohmann::json& entry_value(core::RecordMetadata::const_iterator it) {
    return it->second;
}
nlohmann::json& entry_value(core::RecordMetadata::iterator it) {
    return it->second;
}
const std::string& entry_key(core::RecordMetadata::iterator it) {
    return it->first;
}
const std::string& entry_key(nlohmann::json::const_iterator it) {
    return it.key();
}
const nlohmann::json& entry_value(nlohmann::json::const_iterator it) {
    return it.value();
}
const std::string& entry_key(nlohmann::json::iterator it) {
    return it.key();
}
nlohmann::json& entry_value(nlohmann::json::iterator it) {
    return it.value();
}

template <class Object>
void collect_numbers(const Object& object, std::string_view prefix, std::size_t depth,
                     std::vector<std::pair<std::string, double>>& out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (out.size() > kMaxAggregatePairs) return;
        const nlohmann::json& value = entry_value(it);
        if (value.is_number()) {
            out.emplace_back(fmt::format("{}.{}", prefix, entry_key(it)), value.template get<double>());
        } else if (value.is_object() && depth < kMaxMetadataDepth) {
            collect_numbers(value, fmt::format("{}.{}", prefix, entry_key(it)), depth + 1, out);
        }
    }
}

std::string status_text(const core::TelemetryStatus& status) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("state");
    w.string(core::run_state_as_str(status.state));
    if (status.alarm_code) {
        w.key("alarmCode");
        w.string(*status.alarm_code);
    }
    if (status.alarm_message) {
        w.key("alarmMessage");
        w.string(*status.alarm_message);
    }
    w.end_object();
    return out;
}

// The first part's length leads, so that a "|" inside a machine id or a tag
// name cannot make two pairs one key: ("m|axis.p", "q") and ("m", "p|axis.q")
// would otherwise share one last value.
std::string key_of(std::string_view a, std::string_view b) {
    return fmt::format("{}:{}|{}", a.size(), a, b);
}

std::optional<core::DataQuality> worse(std::optional<core::DataQuality> a, std::optional<core::DataQuality> b) {
    if (!a) return b;
    if (!b) return a;
    return core::worst_quality(*a, *b);
}

// Milliseconds since 1970 of a timestamp, held to the 64-bit range.
std::int64_t clamped_millis(const core::Instant& t) {
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(t.seconds, std::int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::int64_t>(t.nanos / 1'000'000), &ms))
        return t.seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return ms;
}

// The largest multiple of `window` not above `ms` (floor, also before 1970),
// held to the 64-bit range.
std::int64_t window_start(std::int64_t ms, std::int64_t window) {
    const std::int64_t q = ms / window - (ms % window < 0 ? 1 : 0);
    std::int64_t start = 0;
    if (__builtin_mul_overflow(q, window, &start)) return std::numeric_limits<std::int64_t>::min();
    return start;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

nlohmann::json finite_or_null(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

}  // namespace

void collect_numeric_metadata(const core::RecordMetadata& metadata, std::string_view prefix, std::size_t depth,
                              std::vector<std::pair<std::string, double>>& out) {
    collect_numbers(metadata, prefix, depth, out);
}

Preprocessor::Preprocessor(PreProcessConfig config) : config_(std::move(config)) {}

std::size_t Preprocessor::remembered_values() const {
    std::lock_guard lock(mutex_);
    return last_sent_.size();
}

std::size_t Preprocessor::held_machines() const {
    std::lock_guard lock(mutex_);
    return processed_.size();
}

bool Preprocessor::deadband_pass(std::string_view machine_key, std::string_view tag, const DeadbandRule& rule,
                                 double value, Changes& changes) {
    if (!rule.abs && !rule.pct) return true;
    const std::string key = key_of(machine_key, tag);
    auto it = last_sent_.find(key);
    // A last value that is not a number could never be moved away from (every
    // difference to it is NaN), so it counts as none.
    if (it != last_sent_.end() && !std::isnan(it->second)) {
        const double last = it->second;
        const double d = value - last;
        if (d == 0 || std::isnan(d)) return false;
        const double moved = std::fabs(d);
        const bool pass = (rule.abs && moved >= *rule.abs) || (rule.pct && moved >= std::fabs(last) * *rule.pct / 100);
        if (!pass) return false;
    }
    if (it == last_sent_.end() && last_sent_.size() >= kMaxRememberedValues) return true;
    changes.last_sent.emplace_back(key, it != last_sent_.end() ? std::optional<double>(it->second) : std::nullopt);
    last_sent_.insert_or_assign(key, value);
    return true;
}

template <class Object>
void Preprocessor::deadband_metadata(std::string_view machine_key, std::string_view prefix, Object& object,
                                     std::size_t depth, DeadbandCounts& counts, Changes& changes) {
    const DeadbandConfig& deadband = *config_.deadband;
    for (auto it = object.begin(); it != object.end();) {
        nlohmann::json& value = entry_value(it);
        const std::string path = fmt::format("{}.{}", prefix, entry_key(it));
        if (value.is_number()) {
            ++counts.examined;
            if (deadband_pass(machine_key, path, deadband.rule_for(path), value.template get<double>(), changes)) {
                ++counts.passed;
            } else {
                ++counts.suppressed;
                it = object.erase(it);
                continue;
            }
        } else if (value.is_object() && depth < kMaxMetadataDepth) {
            deadband_metadata(machine_key, path, value, depth + 1, counts, changes);
            if (value.empty()) {
                it = object.erase(it);
                continue;
            }
        }
        ++it;
    }
}

std::optional<core::CanonicalMachineData> Preprocessor::aggregate(const std::string& machine_key,
                                                                  const core::CanonicalMachineData& record,
                                                                  const AggregationConfig& aggregation,
                                                                  Changes& changes) {
    constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::int64_t window_ms =
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(aggregation.interval_secs, 1, kMaxSecs)) * 1000;
    const std::int64_t start = window_start(clamped_millis(record.timestamp), window_ms);

    std::vector<std::pair<std::string, double>> values;
    for (const auto& axis : record.axes) values.emplace_back(fmt::format("axis.{}.position", axis.name), axis.position);
    if (record.spindle) {
        values.emplace_back("spindle.speed", record.spindle->speed);
        if (record.spindle->load) values.emplace_back("spindle.load", *record.spindle->load);
    }
    collect_numeric_metadata(record.metadata, "metadata", 0, values);
    const auto fold = [&](AggregateWindow& window) {
        for (const auto& [tag, v] : values) {
            if (window.tags.size() >= kMaxWindowTags && !window.tags.contains(tag)) continue;
            auto [it, fresh] = window.tags.try_emplace(tag, TagStats{v, v, 0, 0});
            TagStats& s = it->second;
            // Comparisons with NaN are false, so a NaN never becomes min or max.
            if (v < s.min) s.min = v;
            if (v > s.max) s.max = v;
            s.sum += v;
            ++s.count;
        }
    };

    std::optional<core::CanonicalMachineData> closed;
    changes.window_touched = true;
    auto found = windows_.find(machine_key);
    if (found != windows_.end()) {
        AggregateWindow& window = found->second;
        // A fold changes the window in place; a refusal goes back to this copy.
        if (start <= window.start_ms) changes.window_before = window;
        // A late record counts toward the open window rather than reopening
        // one that was already sent.
        if (start < window.start_ms) {
            fold(window);
            return std::nullopt;
        }
        if (start == window.start_ms) {
            window.status = record.status;
            window.quality = worse(window.quality, record.quality);
            fold(window);
            return std::nullopt;
        }
        AggregateWindow done = std::move(window);
        windows_.erase(found);
        if (!done.tags.empty()) {
            core::CanonicalMachineData summary;
            summary.source = done.source;
            summary.machine = {done.machine_id, done.machine_name};
            summary.status = done.status;
            summary.quality = done.quality;
            summary.timestamp = core::Instant::from_unix_millis(done.start_ms);
            nlohmann::json tags = nlohmann::json::object();
            for (const auto& [tag, s] : done.tags)
                tags[tag] = {{"min", finite_or_null(s.min)},
                             {"max", finite_or_null(s.max)},
                             {"avg", finite_or_null(s.sum / static_cast<double>(s.count))},
                             {"count", s.count}};
            summary.metadata["aggregate"] = {{"window_start_ms", done.start_ms},
                                             {"window_end_ms", saturating_add(done.start_ms, window_ms)},
                                             {"interval_secs", static_cast<std::uint64_t>(window_ms / 1000)},
                                             {"tags", std::move(tags)}};
            closed = std::move(summary);
            changes.summary_made = true;
        }
        changes.window_before = std::move(done);
    }
    AggregateWindow window{
        record.source, record.machine.id, record.machine.name, record.status, record.quality, start, {}};
    fold(window);
    windows_.insert_or_assign(machine_key, std::move(window));
    return closed;
}

std::vector<core::CanonicalMachineData> Preprocessor::process(std::string_view source_name,
                                                              const core::CanonicalMachineData& record) {
    Changes changes;
    auto out = process(source_name, record, changes);
    commit(std::move(changes));
    return out;
}

std::vector<core::CanonicalMachineData> Preprocessor::process(std::string_view source_name,
                                                              const core::CanonicalMachineData& record,
                                                              Changes& changes) {
    std::lock_guard lock(mutex_);
    std::vector<core::CanonicalMachineData> out;
    const std::string machine_key = key_of(source_name, record.machine.id);
    // One look-up of the machine on the record's path, its count made here.
    const auto [held, added] = processed_.try_emplace(machine_key, 0);
    if (added && processed_.size() > kMaxHeldMachines) {
        processed_.erase(held);
        if (!warned_full_)
            core::module_logger("kelm_loom::pusher")
                ->warn(
                    "push preprocessing holds {} machines, its most: records of further machines pass "
                    "unthinned",
                    kMaxHeldMachines);
        warned_full_ = true;
        changes.unheld = true;
        out.push_back(record);
        return out;
    }
    changes.machine_key = machine_key;
    ++held->second;

    if (config_.aggregation)
        if (auto closed = aggregate(machine_key, record, *config_.aggregation, changes))
            out.push_back(std::move(*closed));

    std::string status = status_text(record.status);
    bool status_changed = true;
    if (auto it = last_status_.find(machine_key); it != last_status_.end()) {
        status_changed = it->second != status;
        if (status_changed) changes.status_before = std::exchange(it->second, std::move(status));
    } else {
        last_status_.emplace(machine_key, std::move(status));
    }
    changes.status_changed = status_changed;

    if (config_.aggregation && config_.aggregation->mode == AggregationMode::agg) {
        if (status_changed)
            out.push_back(record);
        else
            ++changes.suppressed;
        return out;
    }
    if (!config_.deadband) {
        out.push_back(record);
        return out;
    }

    const DeadbandConfig& deadband = *config_.deadband;
    DeadbandCounts counts;
    bool kept_value = false;
    core::CanonicalMachineData copy = record;
    std::erase_if(copy.axes, [&](const core::TelemetryAxesItem& axis) {
        const std::string tag = fmt::format("axis.{}.position", axis.name);
        ++counts.examined;
        if (deadband_pass(machine_key, tag, deadband.rule_for(tag), axis.position, changes)) {
            ++counts.passed;
            kept_value = true;
            return false;
        }
        ++counts.suppressed;
        return true;
    });
    if (copy.spindle) {
        ++counts.examined;
        // Both tests run so that both last sent values follow what is sent.
        bool pass = deadband_pass(machine_key, "spindle.speed", deadband.rule_for("spindle.speed"),
                                  copy.spindle->speed, changes);
        if (copy.spindle->load)
            pass = deadband_pass(machine_key, "spindle.load", deadband.rule_for("spindle.load"), *copy.spindle->load,
                                 changes) ||
                   pass;
        if (pass) {
            ++counts.passed;
            kept_value = true;
        } else {
            ++counts.suppressed;
            copy.spindle.reset();
        }
    }
    const std::uint64_t passed_before_metadata = counts.passed;
    deadband_metadata(machine_key, "metadata", copy.metadata, 0, counts, changes);
    if (counts.passed > passed_before_metadata) kept_value = true;

    if (status_changed || kept_value || counts.examined == 0) {
        changes.suppressed += counts.suppressed;
        out.push_back(std::move(copy));
    } else {
        changes.suppressed += std::max<std::uint64_t>(counts.suppressed, 1);
    }
    return out;
}

namespace {

// Puts `value` under `key`, or takes the key out when there is none.
template <class Map, class Value>
void put_or_erase(Map& map, std::string key, std::optional<Value>& value) {
    if (value)
        map.insert_or_assign(std::move(key), std::move(*value));
    else
        map.erase(key);
}

}  // namespace

void Preprocessor::commit(Changes changes) {
    // The state is already in place; only the count waited for the answer,
    // so that a record offered again is not counted twice.
    if (changes.suppressed > 0)
        core::health_counters().add(core::HealthCounter::preprocess_suppressed_total, changes.suppressed);
}

void Preprocessor::roll_back(Changes changes) {
    std::lock_guard lock(mutex_);
    restore_before(changes);
}

void Preprocessor::set_aside(Changes& changes) {
    std::lock_guard lock(mutex_);
    if (changes.unheld) return;
    for (const auto& [key, before] : changes.last_sent) {
        auto it = last_sent_.find(key);
        changes.last_sent_after.emplace_back(key,
                                             it != last_sent_.end() ? std::optional<double>(it->second) : std::nullopt);
    }
    if (changes.status_changed) {
        if (auto it = last_status_.find(changes.machine_key); it != last_status_.end())
            changes.status_after = it->second;
    }
    if (changes.window_touched) {
        if (auto it = windows_.find(changes.machine_key); it != windows_.end()) changes.window_after = it->second;
    }
    changes.processed_then = processed_[changes.machine_key];
    restore_before(changes);
}

void Preprocessor::stored_after_all(Changes changes) {
    if (changes.suppressed > 0)
        core::health_counters().add(core::HealthCounter::preprocess_suppressed_total, changes.suppressed);
    std::lock_guard lock(mutex_);
    if (changes.unheld) return;
    // A later record was processed over the state before: it stands, and a
    // value may be sent twice.
    if (processed_[changes.machine_key] != changes.processed_then) return;
    for (auto& [key, after] : changes.last_sent_after) {
        // Others may have filled the remembered values meanwhile: one the
        // bound leaves no room for passes next time, as a new tag's does.
        if (after && !last_sent_.contains(key) && last_sent_.size() >= kMaxRememberedValues) continue;
        put_or_erase(last_sent_, std::move(key), after);
    }
    if (changes.status_changed) put_or_erase(last_status_, changes.machine_key, changes.status_after);
    if (changes.window_touched) put_or_erase(windows_, changes.machine_key, changes.window_after);
}

void Preprocessor::restore_before(Changes& changes) {
    // Newest first, so that a tag written twice ends at its first value.
    for (auto it = changes.last_sent.rbegin(); it != changes.last_sent.rend(); ++it)
        put_or_erase(last_sent_, std::move(it->first), it->second);
    if (changes.status_changed) put_or_erase(last_status_, changes.machine_key, changes.status_before);
    if (changes.window_touched) put_or_erase(windows_, changes.machine_key, changes.window_before);
}

}  // namespace kelm::sinks::push
