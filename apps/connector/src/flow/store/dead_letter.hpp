// Dead letters: records a node ended with a permanent failure, parked for an
// operator to correct, replay or discard. This header holds the letter as
// read from the queue, the words of its statuses and errors, and the value
// routines that shape what the queue stores and what its audit trail shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_field.hpp"

namespace kelm::privacy {
struct PrivacyRules;
}

namespace kelm::pipeline::store {

inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusReplayed = "replayed";
inline constexpr std::string_view kStatusDiscarded = "discarded";
inline constexpr std::string_view kStatusSuperseded = "superseded";

// A stored document's compact text is kept whole up to this many bytes.
inline constexpr std::size_t kStoredValueMaxBytes = 262144;
// Operator texts and audit values are cut to this many characters.
inline constexpr std::size_t kBoundedTextChars = 200;

// One letter as read from the queue.
struct DeadLetter {
    std::int64_t id = 0;
    std::string ts;
    std::string source;
    std::string machine_id;
    std::string frame_ts;
    std::string error;
    std::string node_id;
    std::string pipeline;
    std::string status;
    std::int64_t attempts = 0;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_result;
    std::optional<std::int64_t> replay_of;
    std::optional<std::string> resolved_at;
    // An edited value or origin is stored, also when the documents were not
    // read out.
    bool edited = false;
    std::optional<nlohmann::json> value;
    std::optional<nlohmann::json> origin;
    std::optional<nlohmann::json> edited_value;
    std::optional<nlohmann::json> edited_origin;
    bool operator==(const DeadLetter&) const = default;
};

// Letters per status over the whole queue; other status texts count nowhere.
struct DeadLetterCounts {
    std::int64_t open = 0;
    std::int64_t replayed = 0;
    std::int64_t discarded = 0;
    std::int64_t superseded = 0;
    bool operator==(const DeadLetterCounts&) const = default;
};

// Who acts on the queue, and through which interface ("api" or "mcp").
struct DeadLetterActor {
    std::string name;
    std::string via;
};

// One entry of the audit trail.
struct DeadLetterAuditEntry {
    std::int64_t id = 0;
    std::string ts;
    std::string actor;
    std::string via;
    std::string action;
    std::optional<std::int64_t> dead_letter_id;
    nlohmann::json detail;
    bool operator==(const DeadLetterAuditEntry&) const = default;
};

// The error of every operation an operator runs on the queue.
struct DeadLetterError {
    enum class Kind { NotFound, Conflict, Invalid, Internal };
    Kind kind = Kind::Internal;
    // The letter's status (Conflict) or the message (Invalid, Internal, and
    // a worded Conflict).
    std::string detail;
    // A Conflict whose detail is its whole message, not a status: the letter
    // is open but another operation holds it.
    bool worded = false;

    static DeadLetterError not_found() { return {Kind::NotFound, {}}; }
    static DeadLetterError conflict(std::string status) { return {Kind::Conflict, std::move(status)}; }
    static DeadLetterError conflict_worded(std::string message) { return {Kind::Conflict, std::move(message), true}; }
    static DeadLetterError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static DeadLetterError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    // The API's status code: 404, 409, 422 or 500.
    int http_status() const;
    std::string message() const;
    bool operator==(const DeadLetterError&) const = default;
};

// The text a document is stored as (before sealing): its compact JSON, or
// the truncation marker when that is longer than 262,144 bytes.
std::string stored_value(const nlohmann::json& value);

// The marker a too-large document was stored as: an object of exactly
// "truncated" (true) and "bytes".
bool is_truncated_marker(const nlohmann::json& value);

// At most 200 characters (Unicode scalar values); a longer text is cut and
// "…" appended.
std::string bounded_text(std::string_view text);

// The short form of a value in audit details: a string or the compact text
// of an array or object, bounded; null, booleans and numbers unchanged.
nlohmann::json dead_letter_text(const nlohmann::json& value);

// Every leaf and empty container of `value` under its path: object members
// after a ".", the key alone at the top; array elements after a "." always.
// Each entry takes its path's bytes and 64 more from `budget`; past it the
// walk stops with false, since deep members with long keys make paths that
// grow with the square of the document.
bool collect_value_paths(const std::string& prefix, const nlohmann::json& value,
                         std::map<std::string, nlohmann::json>& out, std::size_t& budget);

// A field's value as the audit trail may show it: "***" where the rules name
// its path, else masked below it by the rules and the registered secrets.
nlohmann::json redact_record_fields(const privacy::PrivacyRules& rules, std::string_view path,
                                    const nlohmann::json& value);

// Puts the stored values back where a correction kept the mask word over
// something else, so an operator editing a masked view keeps the secrets.
void restore_masked_values(nlohmann::json& corrected, const nlohmann::json& stored);

}  // namespace kelm::pipeline::store

namespace kelm::core {

// The letter's JSON form: the four documents only when present.
template <>
struct RecordInfo<pipeline::store::DeadLetter> {
    using R = pipeline::store::DeadLetter;
    static constexpr std::string_view name = "DeadLetter";
    static inline const auto fields = FieldList{
        field("id", &R::id),
        field("ts", &R::ts),
        field("source", &R::source),
        field("machine_id", &R::machine_id),
        field("frame_ts", &R::frame_ts),
        field("error", &R::error),
        field("node_id", &R::node_id),
        field("pipeline", &R::pipeline),
        field("status", &R::status),
        field("attempts", &R::attempts),
        field("last_attempt_at", &R::last_attempt_at).write_null(),
        field("last_result", &R::last_result).write_null(),
        field("replay_of", &R::replay_of).write_null(),
        field("resolved_at", &R::resolved_at).write_null(),
        field("edited", &R::edited),
        field("value", &R::value),
        field("origin", &R::origin),
        field("edited_value", &R::edited_value),
        field("edited_origin", &R::edited_origin),
    };
};

template <>
struct RecordInfo<pipeline::store::DeadLetterCounts> {
    using R = pipeline::store::DeadLetterCounts;
    static constexpr std::string_view name = "DeadLetterCounts";
    static inline const auto fields =
        FieldList{field("open", &R::open), field("replayed", &R::replayed), field("discarded", &R::discarded),
                   field("superseded", &R::superseded)};
};

template <>
struct RecordInfo<pipeline::store::DeadLetterAuditEntry> {
    using R = pipeline::store::DeadLetterAuditEntry;
    static constexpr std::string_view name = "DeadLetterAuditEntry";
    static inline const auto fields =
        FieldList{field("id", &R::id),         field("ts", &R::ts),
                   field("actor", &R::actor),   field("via", &R::via),
                   field("action", &R::action), field("dead_letter_id", &R::dead_letter_id).write_null(),
                   field("detail", &R::detail)};
};

}  // namespace kelm::core
