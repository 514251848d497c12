/*
 * Keeps one draft per key in a map, with every public call working under the one mutex. Lookups
 * and edits first sweep out idle and surplus drafts. An edit changes a copy and stores it only
 * once the edit and the size check have passed; the store-wide revision it then gets lets a later
 * removal tell whether the draft is still the same.
 */
#include "api/mcp/drafts/draft_store.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace kelm::api::mcp::drafts {

SessionDraftStore::SessionDraftStore(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SessionDraftStore::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

namespace {

// A session key's text is its owner's words, then a colon and the session id,
// which never holds one.
std::string_view owner_of(std::string_view key) {
    // Cuts at the last colon, so an owner with colons stays whole: "a:b:s1" gives "a:b". A key
    // without one is its own owner.
    return key.substr(0, key.rfind(':'));
}

}  // namespace

void SessionDraftStore::sweep() {
    const auto at = now();
    std::erase_if(drafts_, [&](const auto& entry) {
        // A reading before the draft's own (a clock that went back) cannot
        // tell its age: the draft stays.
        if (at < entry.second.touched_at) return false;
        // The cast drops fractions of a second, so a draft goes at a full 28800 seconds.
        return std::chrono::duration_cast<std::chrono::seconds>(at - entry.second.touched_at) >= kDraftIdle;
    });
    while (drafts_.size() > kMaxDrafts) {
        // The oldest draft gives way, but a caller holding more than half of
        // the store gives way first: one caller's many sessions never push
        // another's staged work out.
        std::unordered_map<std::string_view, std::size_t> held;
        // Counted anew on each pass, because the views point into keys that the erase below
        // destroys.
        for (const auto& [key, draft] : drafts_) ++held[owner_of(key)];
        std::size_t most = 0;
        for (const auto& [owner, count] : held) most = std::max(most, count);
        // More than 16 of 32, so from 17 on.
        const bool crowding = most > kMaxDrafts / 2;
        auto oldest = drafts_.end();
        for (auto it = drafts_.begin(); it != drafts_.end(); ++it) {
            if (crowding && held[owner_of(it->first)] != most) continue;
            // On equal times the first one met stays the choice.
            if (oldest == drafts_.end() || it->second.touched_at < oldest->second.touched_at) oldest = it;
        }
        drafts_.erase(oldest);
    }
}

// Reading does not renew `touched_at`; only a successful edit does.
std::optional<DraftCopy> SessionDraftStore::get(const std::string& key) {
    std::lock_guard lock(mu_);
    sweep();
    auto found = drafts_.find(key);
    if (found == drafts_.end()) return std::nullopt;
    return DraftCopy{found->second.doc, found->second.base_version, found->second.ops, found->second.revision};
}

// Comparison and erase share one lock, so no edit can slip in between.
bool SessionDraftStore::remove_if_unchanged(const std::string& key, std::uint64_t revision) {
    std::lock_guard lock(mu_);
    const auto found = drafts_.find(key);
    if (found == drafts_.end() || found->second.revision != revision) return false;
    drafts_.erase(found);
    return true;
}

bool SessionDraftStore::remove(const std::string& key) {
    std::lock_guard lock(mu_);
    return drafts_.erase(key) > 0;
}

std::expected<EditDone, std::string> SessionDraftStore::edit(const std::string& key,
                                                             const pipeline::model::FlowDoc& live,
                                                             std::uint64_t live_version, const DraftEdit& apply) {
    std::lock_guard lock(mu_);
    sweep();
    auto found = drafts_.find(key);
    if (found == drafts_.end()) {
        Draft fresh{live, now(), live_version, 0, ++last_revision_};
        fresh.doc.normalize();
        // Measured after normalising, on the same text form the later check uses.
        fresh.max_bytes = std::max(kMaxDraftBytes, fresh.doc.to_json_text().size());
        found = drafts_.emplace(key, std::move(fresh)).first;
    }
    pipeline::model::FlowDoc working = found->second.doc;
    // Runs under the lock, which is not recursive, so `apply` must not call back into the store.
    auto fields = apply(working);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (const auto bytes = working.to_json_text().size(); bytes > found->second.max_bytes)
        return std::unexpected(fmt::format(
            "the draft would grow to {} bytes, past its limit of {} (2 MiB, the most a flow deployed through the "
            "API may be, or the live flow it began from): remove nodes or discard the draft",
            bytes, found->second.max_bytes));
    // Nothing fails past this point by refusal: document, count, revision and time change together
    // under the lock.
    Draft& draft = found->second;
    draft.doc = std::move(working);
    draft.ops += 1;
    draft.revision = ++last_revision_;
    draft.touched_at = now();
    return EditDone{DraftCopy{draft.doc, draft.base_version, draft.ops, draft.revision}, std::move(*fields)};
}

// Does not sweep, so idle drafts still count.
std::size_t SessionDraftStore::size() {
    std::lock_guard lock(mu_);
    return drafts_.size();
}

}  // namespace kelm::api::mcp::drafts
