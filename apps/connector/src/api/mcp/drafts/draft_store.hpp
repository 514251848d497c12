// The MCP sessions' flow drafts: in memory only, one per session key, each a
// copy of the live flow that the editing tools change. One mutex guards the
// map and is never held across a wait; idle drafts and the oldest beyond the
// limit are swept on every lookup and edit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"
#include "iam/api_routes.hpp"

namespace kelm::api::mcp::drafts {

inline constexpr std::chrono::seconds kDraftIdle{28800};
inline constexpr std::size_t kMaxDrafts = 32;
// A draft never grows past the flow document a deploy through the API may
// carry (nor past the live flow it began from, when that is larger): each
// edit copies and checks the whole draft, so one that grew without end would
// take ever more memory and time from every caller.
inline constexpr std::size_t kMaxDraftBytes = iam::kDefaultBodyLimit;

// What a caller gets of a draft: always a copy.
struct DraftCopy {
    pipeline::model::FlowDoc doc;
    std::uint64_t base_version = 0;
    std::uint32_t ops = 0;
    // Changes with every edit, across the store: two copies of one
    // revision hold the same draft.
    std::uint64_t revision = 0;
};

// An edit of the working copy: its result fields, or the message of the
// first check that failed (the draft then stays as it was).
using DraftEdit = std::function<std::expected<nlohmann::json, std::string>(pipeline::model::FlowDoc&)>;

struct EditDone {
    DraftCopy draft;
    nlohmann::json fields;
};

class SessionDraftStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` unset: the steady clock.
    explicit SessionDraftStore(Clock clock = {});

    std::optional<DraftCopy> get(const std::string& key);
    bool remove(const std::string& key);
    // Removes the draft only while it is still the one of `revision`: an
    // edit made meanwhile (a deploy of an earlier copy ran) keeps it.
    bool remove_if_unchanged(const std::string& key, std::uint64_t revision);
    // Creates the draft from `live` (normalised, `ops` 0) when the key has
    // none, before the edit's checks run, so a failing first edit still
    // leaves one.
    std::expected<EditDone, std::string> edit(const std::string& key, const pipeline::model::FlowDoc& live,
                                              std::uint64_t live_version, const DraftEdit& apply);
    std::size_t size();

private:
    struct Draft {
        pipeline::model::FlowDoc doc;
        std::chrono::steady_clock::time_point touched_at;
        std::uint64_t base_version = 0;
        std::uint32_t ops = 0;
        std::uint64_t revision = 0;
        // The most its text may grow to: 2 MiB, or the live flow it began
        // from when that was larger.
        std::size_t max_bytes = kMaxDraftBytes;
    };
    std::chrono::steady_clock::time_point now() const;
    // Under the lock.
    void sweep();

    Clock clock_;
    std::mutex mu_;
    std::unordered_map<std::string, Draft> drafts_;
    std::uint64_t last_revision_ = 0;
};

}  // namespace kelm::api::mcp::drafts
