/*
 * Turns records waiting in the push queue into envelope texts, and decides on each pass whether a
 * batch is cut. The builders take each number from `next_sequence` and answer with an empty,
 * not-ok build when it fails, so a caller is never handed half a batch. The step functions go by
 * the queue's live count and by `first_pending_at`, which the caller keeps from pass to pass; they
 * seal or release through the queue and hold no state of their own. Failures are logged and leave
 * the retry to a later pass.
 */
#include "sinks/push/push_batch.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/steady_after.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"

namespace kelm::sinks::push {
namespace {

spdlog::logger& batch_log() {
    static const auto logger = core::module_logger("kelm_loom::pusher");
    return *logger;
}

void log_sequence_failure(const Error& error) {
    batch_log().error("Failed to allocate batch sequence ({}); records stay pending", error.chain());
}

// Adds `id` to the group of its reason, so that one reason is one move.
void add_unsendable(std::vector<UnsendableRecords>& groups, std::int64_t id, std::string reason) {
    // Reasons are compared as whole texts, so two parse errors with different details make two
    // groups. Groups keep the order in which their reasons first came up.
    auto it = std::ranges::find(groups, reason, &UnsendableRecords::reason);
    if (it == groups.end()) {
        groups.push_back({{}, std::move(reason)});
        // The push may have moved the vector's storage, so the iterator is taken afresh.
        it = std::prev(groups.end());
    }
    it->ids.push_back(id);
}

// Strict on purpose of the type: the string "true" or the number 1 counts as live. `get<bool>`
// would throw on a non-boolean, hence the type check before it.
bool is_backfill(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    const auto metadata = value.find("metadata");
    if (metadata == value.end() || !metadata->is_object()) return false;
    const auto flag = metadata->find("backfill");
    return flag != metadata->end() && flag->is_boolean() && flag->get<bool>();
}

// One reading, keys in byte order.
void write_reading(core::JsonWriter& w, const core::CanonicalMachineData& record, const std::string& timestamp,
                   const ExpandedParameter& p) {
    // The calls below stand in the order the keys appear, so a new key belongs at its sorted
    // place. A missing quality or an empty unit leaves its key out instead of writing null.
    w.begin_object();
    w.key("assetCode");
    w.string(record.machine.id);
    w.key("parameter");
    w.string(p.name);
    if (p.quality) {
        w.key("quality");
        w.string(core::data_quality_as_str(*p.quality));
    }
    w.key("timestamp");
    w.string(timestamp);
    if (!p.unit.empty()) {
        w.key("unit");
        w.string(p.unit);
    }
    w.key("value");
    if (const auto* text = std::get_if<std::string>(&p.value))
        w.string(*text);
    else
        w.f64(std::get<double>(p.value));
    w.end_object();
}

// The readings of one group of records, written one after another; empty
// when no record of the group gave any.
std::string group_readings(std::span<const core::CanonicalMachineData> records) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_array();
    // An empty array would still read "[]", so the flag is what lets the caller see an empty
    // group. Since each record gives at least `status.state`, that means a group without records.
    bool any = false;
    for (const auto& record : records) {
        const std::string timestamp = core::format_rfc3339_millis(record.timestamp);
        for (const auto& p : expand_parameters(record)) {
            write_reading(w, record, timestamp, p);
            any = true;
        }
    }
    w.end_array();
    return any ? out : std::string();
}

std::string kelmdesk_envelope(bool backfill, const std::string& sent_at, const std::string& readings,
                              std::uint64_t sequence) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    if (backfill) {
        w.key("backfill");
        w.boolean(true);
    }
    w.key("metadata");
    w.begin_object();
    w.key("sentAt");
    w.string(sent_at);
    w.end_object();
    w.key("readings");
    // The readings are finished JSON; written as a string they would arrive quoted and escaped.
    w.raw(readings);
    w.key("sequence");
    w.u64(sequence);
    w.end_object();
    return out;
}

}  // namespace

BatchFormat batch_format(const BatchPushConfig& batch) {
    return batch.format && *batch.format == "kelmdesk" ? BatchFormat::kelmdesk : BatchFormat::hmac;
}

bool batching_in_effect(const std::optional<BatchPushConfig>& batch, bool durable_queue) {
    return batch && batch->enabled && durable_queue;
}

std::vector<ExpandedParameter> expand_parameters(const core::CanonicalMachineData& record) {
    std::vector<ExpandedParameter> out;
    // The most a record can give: three status values, its axes and two spindle values, so 7 for
    // two axes.
    out.reserve(3 + record.axes.size() + 2);
    auto add = [&](std::string name, std::string unit, std::variant<std::string, double> value) {
        std::optional<core::DataQuality> quality = record.quality;
        // A quality given for this very name beats the record's own. The lookup has to come before
        // `name` is moved away below.
        if (const auto it = record.value_quality.find(name); it != record.value_quality.end()) quality = it->second;
        out.push_back({std::move(name), std::move(unit), std::move(value), quality});
    };
    add("status.state", "", std::string(core::run_state_as_str(record.status.state)));
    if (record.status.alarm_code) add("status.alarmCode", "", *record.status.alarm_code);
    if (record.status.alarm_message) add("status.alarmMessage", "", *record.status.alarm_message);
    for (const auto& axis : record.axes) add(fmt::format("axis.{}.position", axis.name), axis.unit, axis.position);
    if (record.spindle) {
        add("spindle.speed", "rpm", record.spindle->speed);
        if (record.spindle->load) add("spindle.load", "", *record.spindle->load);
    }
    return out;
}

BatchBuild build_hmac_batch(std::string_view connector_name, std::span<const PendingRecord> records,
                            const NextSequence& next_sequence) {
    // Asked for before any text is built, so a failure costs nothing and returns with `ok` false.
    auto sequence = next_sequence();
    if (!sequence) {
        log_sequence_failure(sequence.error());
        return {};
    }
    // The fixed parts, the quotes and a 20-digit sequence come to 61 bytes, within the 64; each
    // record adds its text and a comma. A name that grows by escaping may just cost one more
    // allocation.
    std::size_t size = 64;
    for (const auto& r : records) size += r.text.size() + 1;
    std::string text;
    text.reserve(size + connector_name.size());
    text += R"({"connector":)";
    core::append_json_string(text, connector_name);
    text += R"(,"sequence":)";
    text += std::to_string(*sequence);
    text += R"(,"records":[)";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ',';
        text += records[i].text;
    }
    text += "]}";
    BatchBuild build;
    build.ok = true;
    build.envelopes.push_back({PushRowKind::hmac_batch, std::move(text)});
    return build;
}

BatchBuild build_kelmdesk_batch(std::span<const PendingRecord> records, const NextSequence& next_sequence,
                                core::Instant sent_at) {
    // Sorts the records into live, backfilled and unsendable first, then writes up to two
    // envelopes. When no record is usable the build is still ok, without envelopes, so that the
    // unsendable ids can be stored.
    BatchBuild build;
    std::vector<core::CanonicalMachineData> live;
    std::vector<core::CanonicalMachineData> backfilled;
    std::size_t unparseable = 0;
    std::size_t unexpandable = 0;
    // Records the endpoint can never take still leave the waiting list, but
    // for the dead letters, where an operator can see and replay them.
    for (const auto& r : records) {
        // The service wrote the text: a record from XML nests deeper than
        // outside JSON may, and is sent all the same.
        auto value = core::parse_stored_json_text(r.text);
        if (!value) {
            ++unparseable;
            add_unsendable(build.unsendable, r.id,
                           "kelmdesk batch: record is not valid JSON: " + value.error().chain());
            continue;
        }
        // Decoded again into the typed record for expansion; the plain JSON value above serves to
        // read the backfill flag.
        auto record = core::decode_record_json(r.text);
        if (!record) {
            ++unexpandable;
            add_unsendable(build.unsendable, r.id,
                           "kelmdesk batch: record failed parameter expansion: " + record.error().chain());
            continue;
        }
        (is_backfill(*value) ? backfilled : live).push_back(std::move(*record));
    }
    if (unparseable > 0) batch_log().warn("kelmdesk batch: {} unparseable record(s) dropped", unparseable);
    for (std::size_t i = 0; i < unexpandable; ++i)
        batch_log().warn("kelmdesk batch: record failed parameter expansion");

    const std::string sent_at_text = core::format_rfc3339_millis(sent_at);
    // Live readings come first and so get the lower number. An empty group is skipped before a
    // number is taken: with only backfilled records, their envelope gets the first one.
    for (const bool backfill : {false, true}) {
        const std::string readings = group_readings(backfill ? backfilled : live);
        if (readings.empty()) continue;
        auto sequence = next_sequence();
        if (!sequence) {
            log_sequence_failure(sequence.error());
            // A fresh build, not `build`: an envelope already made for the live group and the
            // unsendable ids must not be stored without the rest.
            return {};
        }
        build.envelopes.push_back(
            {PushRowKind::kelmdesk_batch, kelmdesk_envelope(backfill, sent_at_text, readings, *sequence)});
    }
    build.ok = true;
    return build;
}

void run_batching_step(BatchQueueOps& queue, const std::optional<BatchPushConfig>& batch,
                       std::string_view connector_name, std::optional<SteadyTime>& first_pending_at, bool force,
                       SteadyTime now) {
    if (!batch) return;
    // A limit of 0 counts as 1, which also keeps the division below defined.
    const std::uint64_t max_records = std::max<std::uint64_t>(batch->max_records, 1);
    const auto interval = core::held_seconds(batch->flush_interval_secs);
    const BatchFormat format = batch_format(*batch);
    // Checked before the count, and `first_pending_at` is left alone, so the time already waited
    // still counts once a token is set.
    if (format == BatchFormat::kelmdesk && (!batch->api_token || batch->api_token->empty())) {
        if (!force && (!first_pending_at || now - *first_pending_at < interval)) return;
        batch_log().error("connector.batch.format=kelmdesk requires connector.batch.api_token; holding {} record(s)",
                          std::max<std::int64_t>(queue.pending_records(), 0));
        return;
    }
    const std::int64_t count = queue.pending_records();
    // Also catches a count below 0, which would turn into a huge number in the unsigned casts
    // below.
    if (count < 1) {
        first_pending_at.reset();
        return;
    }
    // Age runs from the first pass that sees records, so that pass measures a wait of zero.
    if (!first_pending_at) first_pending_at = now;
    // With a limit of 100 and an interval of 5 s, 3 records wait until 5 s have passed, while 100
    // are cut at once.
    if (!force && static_cast<std::uint64_t>(count) < max_records && now - *first_pending_at < interval) return;
    // Every full batch waiting is sealed now, and under `force` the rest as
    // well: one batch a pass left a burst or a backfill chunk waiting for
    // minutes, and a flush answering with most records still unsealed. At
    // most as many rounds as the records seen at the start fill.
    const std::uint64_t rounds = static_cast<std::uint64_t>(count) / max_records + 1;
    // For 250 records and a limit of 100 that is 250 / 100 + 1 = 3 rounds, the last for the
    // remainder. The bound ends the pass even if records arrive as fast as they are sealed.
    for (std::uint64_t round = 0; round < rounds; ++round) {
        auto sealed = queue.seal_batch(format, max_records, std::string(connector_name));
        // `first_pending_at` keeps its value, so a failed seal does not start a new interval.
        if (!sealed) {
            batch_log().error("batch seal failed: {}", sealed.error().chain());
            return;
        }
        // The count promised records but the seal took none; going on would only repeat that.
        if (sealed->records == 0) return;
        batch_log().debug("sealed batch: {} record(s) \u2192 {} envelope(s)", sealed->records, sealed->envelopes);
        // Read again because records may have come in meanwhile. Whatever is left starts a new
        // interval from this pass.
        const std::int64_t left = queue.pending_records();
        if (left > 0)
            first_pending_at = now;
        else
            first_pending_at.reset();
        // Told after each stored seal, so the first envelopes need not wait for the remaining
        // rounds.
        queue.batch_sealed();
        if (left < 1 || (!force && static_cast<std::uint64_t>(left) < max_records)) return;
    }
}

void run_release_step(BatchQueueOps& queue, std::optional<SteadyTime>& first_pending_at) {
    if (queue.pending_records() < 1) return;
    if (auto released = queue.release_pending())
        batch_log().info("batching disabled: released {} pending record(s) as single pushes", *released);
    else
        batch_log().warn("failed to release pending records: {}", released.error().chain());
    // Cleared after a failure too: the next call goes by the count alone and tries again.
    first_pending_at.reset();
}

}  // namespace kelm::sinks::push
