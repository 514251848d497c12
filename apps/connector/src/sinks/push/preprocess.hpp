// Thinning of what the push path sends: a deadband drops numeric values that
// barely moved since they were last sent (a status change always passes),
// and an aggregation condenses each machine's values into one summary record
// per fixed time window. Only the push path sees this; every other sink gets
// every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/machine_record.hpp"
#include "core/text.hpp"
#include "sinks/push/push_settings.hpp"

namespace kelm::sinks::push {

// The numeric leaves of a metadata object as (path, value): each path is
// `prefix` and one ".key" per level; objects are entered while `depth` is
// below 6; adding stops once `out` holds more than 255 pairs.
void collect_numeric_metadata(const core::RecordMetadata& metadata, std::string_view prefix, std::size_t depth,
                              std::vector<std::pair<std::string, double>>& out);

class Preprocessor {
public:
    // What one record's processing changed, kept until the caller knows
    // whether the queue took the result.
    class Changes;

    explicit Preprocessor(PreProcessConfig config);

    // What to enqueue for one record, in order: the summary of a window this
    // record closed, then the record itself (possibly thinned) unless it was
    // suppressed. `source_name` keys the machine together with its id.
    std::vector<core::CanonicalMachineData> process(std::string_view source_name,
                                                    const core::CanonicalMachineData& record);
    // The same for a result the queue may still refuse: the state changes are
    // noted in `changes` and the suppressed values not yet counted. Exactly
    // one of `commit` (the result was taken) and `roll_back` (it was not, so
    // the record comes again as if never seen) must follow, before the
    // caller lets another record be processed.
    std::vector<core::CanonicalMachineData> process(std::string_view source_name,
                                                    const core::CanonicalMachineData& record, Changes& changes);
    void commit(Changes changes);
    void roll_back(Changes changes);
    // For a result whose answer is still to come when its sender stops
    // waiting: rolled back now, so that the record offered again meets the
    // state before it, and noted, so that `stored_after_all` can put the
    // record's state back should the queue take it after all while no
    // later record of the machine was processed.
    void set_aside(Changes& changes);
    void stored_after_all(Changes changes);

    // Last values the deadband holds, over every machine.
    std::size_t remembered_values() const;
    // Machines whose state is held.
    std::size_t held_machines() const;

private:
    struct TagStats {
        double min = 0;
        double max = 0;
        double sum = 0;
        std::uint64_t count = 0;
    };
    struct AggregateWindow {
        std::string source;
        std::string machine_id;
        std::optional<std::string> machine_name;
        core::TelemetryStatus status;
        std::optional<core::DataQuality> quality;
        std::int64_t start_ms = 0;
        std::map<std::string, TagStats> tags;
    };
    struct DeadbandCounts {
        std::uint64_t examined = 0;
        std::uint64_t passed = 0;
        std::uint64_t suppressed = 0;
    };

    // The deadband test of one value; a passing value becomes the last sent.
    bool deadband_pass(std::string_view machine_key, std::string_view tag, const DeadbandRule& rule, double value,
                       Changes& changes);
    template <class Object>
    void deadband_metadata(std::string_view machine_key, std::string_view prefix, Object& object, std::size_t depth,
                           DeadbandCounts& counts, Changes& changes);
    // Folds the record into its machine's window; a closed window's summary
    // is returned.
    std::optional<core::CanonicalMachineData> aggregate(const std::string& machine_key,
                                                        const core::CanonicalMachineData& record,
                                                        const AggregationConfig& aggregation, Changes& changes);

    // `roll_back` with the lock held.
    void restore_before(Changes& changes);

    mutable std::mutex mutex_;
    PreProcessConfig config_;
    // Records processed per machine, so that a state set aside is put back
    // only over the state it left.
    core::TextMap<std::uint64_t> processed_;
    core::TextMap<double> last_sent_;
    core::TextMap<std::string> last_status_;
    core::TextMap<AggregateWindow> windows_;
    bool warned_full_ = false;
};

class Preprocessor::Changes {
public:
    // Whether the record closed a window and its summary leads the output.
    bool made_summary() const { return summary_made; }
    // The summary was stored though a record after it was refused: rolled
    // back, the window then stays closed rather than coming back to be
    // summed up a second time.
    void keep_summary() { window_before.reset(); }

private:
    friend class Preprocessor;
    // Each last sent value written, with the one it replaced (none: the tag
    // had none), in writing order; a tag may come twice.
    std::vector<std::pair<std::string, std::optional<double>>> last_sent;
    std::string machine_key;
    // Past the machines held: the record passed untouched and left no state.
    bool unheld = false;
    // The machine's last status before this record, when the record changed
    // it (none: the machine had none).
    bool status_changed = false;
    std::optional<std::string> status_before;
    // The machine's window before this record, when the aggregation ran
    // (none: the machine had none).
    bool window_touched = false;
    std::optional<AggregateWindow> window_before;
    bool summary_made = false;
    std::uint64_t suppressed = 0;
    // Noted by `set_aside`: the state the record left, and the machine's
    // count of processed records then.
    std::vector<std::pair<std::string, std::optional<double>>> last_sent_after;
    std::optional<std::string> status_after;
    std::optional<AggregateWindow> window_after;
    std::uint64_t processed_then = 0;
};

}  // namespace kelm::sinks::push
