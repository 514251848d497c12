// The operator actions that change letters beyond a single discard: the edit
// of a letter's documents and the bulk selection and discard.
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/json_value.hpp"
#include "db/connection.hpp"
#include "flow/store/dead_letter_store.hpp"
#include "flow/store/trace_db.hpp"
#include "flow/store/trace_store.hpp"
#include "privacy/masking.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {

namespace {

// Caps the changes listed for each document in one audit entry, which keeps the entry small
// however much was edited.
constexpr std::size_t kMaxListedChanges = 50;
// What the paths of both documents may take while they are compared.
constexpr std::size_t kChangePathBudget = std::size_t{16} << 20;
constexpr std::uint64_t kMaxBulk = 500;

// One editable document of a letter, with its column and sealing label. The pointers refer to
// edit's arguments and to the letter it read, so both must outlive the table.
struct EditedMember {
    std::string_view name;
    std::string_view column;
    std::string_view label;
    const std::optional<nlohmann::json>* given;
    const std::optional<nlohmann::json>* edited;
    const std::optional<nlohmann::json>* parked;
};

// A JSON null counts as not sent, so an edit cannot set a document to null.
bool given(const std::optional<nlohmann::json>& member) {
    return member.has_value() && !member->is_null();
}

nlohmann::json audit_side(const privacy::PrivacyRules& rules, const std::string& path,
                          const std::map<std::string, nlohmann::json>& side) {
    const auto found = side.find(path);
    // A path absent on this side shows as null: an added field has a null "before", a removed one
    // a null "after".
    if (found == side.end()) return nullptr;
    // Masks before shortening, so that rules and secrets are matched against the full value and
    // not a cut one.
    return dead_letter_text(redact_record_fields(rules, path, found->second));
}

// A side as it is shown: masked as the letter itself is (the field rules,
// an event's personal-data fields, secrets). A path that masking took away
// (a masked object, a field under a masked array) shows the mask word.
nlohmann::json shown_side(const privacy::PrivacyRules& rules, const std::string& path,
                          const std::map<std::string, nlohmann::json>& raw,
                          const std::map<std::string, nlohmann::json>& masked) {
    // The raw map decides whether the path exists at all; only then does its absence from the
    // masked map mean that masking took it away.
    if (!raw.contains(path)) return nullptr;
    if (!masked.contains(path)) return std::string(secrets::kMaskWord);
    return audit_side(rules, path, masked);
}

// The changed places between two documents, in path order, at most 50.
// Documents whose paths would take more than the budget are listed as one
// change of the whole record, marked as not the whole list.
nlohmann::json describe_changes(const nlohmann::json& before, const nlohmann::json& after) {
    std::map<std::string, nlohmann::json> old_paths;
    std::map<std::string, nlohmann::json> new_paths;
    const auto rules = privacy::privacy_rules();
    nlohmann::json before_masked = before;
    nlohmann::json after_masked = after;
    privacy::redact_value(before_masked);
    privacy::redact_value(after_masked);
    // One budget of 16 MiB serves both raw documents: the second walk has only what the first left
    // over.
    std::size_t budget = kChangePathBudget;
    if (!collect_value_paths("", before, old_paths, budget) || !collect_value_paths("", after, new_paths, budget)) {
        const std::map<std::string, nlohmann::json> was{{"", std::move(before_masked)}};
        const std::map<std::string, nlohmann::json> now{{"", std::move(after_masked)}};
        nlohmann::json whole = {
            {"path", "(record)"}, {"before", audit_side(*rules, "", was)}, {"after", audit_side(*rules, "", now)}};
        return {{"changes", nlohmann::json::array({std::move(whole)})}, {"more", true}};
    }
    std::map<std::string, nlohmann::json> old_shown;
    std::map<std::string, nlohmann::json> new_shown;
    // The masked walks get a budget of their own and their results are ignored. A path they do not
    // reach is shown as the mask word, so stopping early hides values and does not reveal them.
    std::size_t shown_budget = kChangePathBudget;
    (void)collect_value_paths("", before_masked, old_shown, shown_budget);
    (void)collect_value_paths("", after_masked, new_shown, shown_budget);
    // Joins the paths of both sides without duplicates, so added and removed places are visited
    // too. The order is that of text: "a.10" comes before "a.2".
    std::set<std::string> paths;
    for (const auto& [path, _] : old_paths) paths.insert(path);
    for (const auto& [path, _] : new_paths) paths.insert(path);
    nlohmann::json changes = nlohmann::json::array();
    bool more = false;
    for (const auto& path : paths) {
        const auto was = old_paths.find(path);
        const auto now = new_paths.find(path);
        // Skipped only when both sides have the path with equal values; a path on one side alone
        // is a change.
        if (was != old_paths.end() && now != new_paths.end() && core::json_equal(was->second, now->second)) continue;
        // Tested only once a further change is found, so exactly 50 changes leave `more` false and
        // the 51st sets it.
        if (changes.size() == kMaxListedChanges) {
            more = true;
            break;
        }
        changes.push_back({{"path", path.empty() ? std::string("(record)") : path},
                           {"before", shown_side(*rules, path, old_paths, old_shown)},
                           {"after", shown_side(*rules, path, new_paths, new_shown)}});
    }
    return {{"changes", std::move(changes)}, {"more", more}};
}

}  // namespace

// Reads, checks, updates and audits the letter in one transaction, so the new documents and their
// audit entry are committed together or not at all. Arguments are checked first, before the
// connection is locked.
DeadLetterResult DeadLetterStore::edit(const DeadLetterActor& actor, std::int64_t id,
                                       const std::optional<nlohmann::json>& value,
                                       const std::optional<nlohmann::json>& origin) const {
    if (!given(value) && !given(origin))
        return std::unexpected(DeadLetterError::invalid("nothing to edit: send `value` and/or `origin`"));
    for (const auto& [name, member] : {std::pair{"value", &value}, std::pair{"origin", &origin}}) {
        if (given(*member) && !(*member)->is_object())
            return std::unexpected(DeadLetterError::invalid(fmt::format("`{}` must be a JSON object", name)));
    }
    // get and append_audit are handed this locked connection, so the whole edit runs under a
    // single lock.
    auto db = store_->connection().lock_ignoring_poison();
    const auto* key = store_->master_key();
    auto tx = db.begin();
    if (!tx) return std::unexpected(DeadLetterError::internal(tx.error().chain()));
    auto letter = get(db, key, id, true);
    if (!letter) return letter;
    if (letter->status != kStatusOpen) return std::unexpected(DeadLetterError::conflict(letter->status));
    const EditedMember members[] = {
        {"value", "edited_value_json", kEditedValueLabel, &value, &letter->edited_value, &letter->value},
        {"origin", "edited_origin_json", kEditedOriginLabel, &origin, &letter->edited_origin, &letter->origin},
    };
    nlohmann::json detail = nlohmann::json::object();
    for (const auto& member : members) {
        if (!given(*member.given)) continue;
        // The latest edit is the base if there is one, else the parked document, else null. Mask
        // words in the correction then stand for the values of the newest version.
        const nlohmann::json before = member.edited->has_value()   ? **member.edited
                                      : member.parked->has_value() ? **member.parked
                                                                   : nlohmann::json();
        nlohmann::json after = **member.given;
        // Must come before the comparison and the storing: otherwise the mask word would be saved
        // over the real value, and each masked field would be listed as changed.
        restore_masked_values(after, before);
        detail[std::string(member.name)] = describe_changes(before, after);
        std::string text = stored_value(after);
        // With a master key the text is sealed under its column's label; without one the plain
        // JSON is stored.
        if (key != nullptr) text = secrets::seal_text(key->data_key, key->key_id, member.label, text);
        // A placeholder cannot stand for a column name, so it is formatted in; it comes from the
        // fixed table above, while text and id are bound.
        auto update = db.prepare(fmt::format("UPDATE pipeline_dead_letters SET {} = ?1 WHERE id = ?2", member.column));
        if (!update) return std::unexpected(DeadLetterError::internal(update.error().chain()));
        if (auto r = update->bind_view(1, text).bind(2, id).run(); !r)
            return std::unexpected(DeadLetterError::internal(r.error().chain()));
    }
    if (auto r = append_audit(db, key, actor, "edit", id, detail); !r)
        return std::unexpected(DeadLetterError::internal(r.error().chain()));
    // Read again before the commit, so the caller gets the letter as stored, and a failed read
    // returns without committing.
    auto after = get(db, key, id, true);
    if (!after) return after;
    if (auto r = tx->commit(); !r) return std::unexpected(DeadLetterError::internal(r.error().chain()));
    return after;
}

// Only selects: it returns the ids of matching letters and changes none of them.
std::expected<std::vector<std::int64_t>, DeadLetterError> DeadLetterStore::bulk_action(DeadLetterQuery query) const {
    if (!query.status) query.status = std::string(kStatusOpen);
    // A missing limit or one of 500 and more becomes 500; a smaller one, such as 20, is kept.
    if (!query.limit || *query.limit >= kMaxBulk) query.limit = kMaxBulk;
    // Offset and order of the caller are overridden, so a capped selection holds the oldest
    // matches.
    query.offset.reset();
    query.oldest_first = true;
    auto letters = list(query, false);
    if (!letters) return std::unexpected(std::move(letters.error()));
    std::vector<std::int64_t> ids;
    ids.reserve(letters->size());
    for (const auto& letter : *letters) ids.push_back(letter.id);
    return ids;
}

// Each id is discarded by its own call, so one failure is recorded with its id and the rest still
// go on.
DeadLetterStore::BulkDiscard DeadLetterStore::bulk_discard(const DeadLetterActor& actor,
                                                           const std::vector<std::int64_t>& ids,
                                                           const std::optional<std::string>& reason) const {
    BulkDiscard outcome;
    for (const auto id : ids) {
        auto done = discard(actor, id, reason);
        if (done) {
            ++outcome.discarded;
        } else {
            outcome.errors.emplace_back(id, std::move(done.error()));
        }
    }
    // One summary entry for the whole run, written even when nothing was discarded and tied to no
    // single letter. Failures are not in it; they go back to the caller in `errors`.
    record_dead_letter_audit(
        *this, actor, "bulk_discard", std::nullopt,
        {{"discarded", outcome.discarded}, {"reason", reason ? nlohmann::json(*reason) : nlohmann::json()}});
    return outcome;
}

}  // namespace kelm::pipeline::store
