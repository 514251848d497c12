// The one collaboration room of the service: the shared draft with its epoch
// and sequence numbers, the authors, and one broadcast channel every
// connection reads; the op log for catch-up (collab/op_log) and the peers
// with colour and presence (collab/peers) are kept under the same lock. The
// socket session and the routes drive it through the calls below and send
// what it returns; nothing here knows the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/draft.hpp"
#include "collab/draft_file.hpp"
#include "collab/op.hpp"
#include "collab/op_log.hpp"
#include "collab/peers.hpp"
#include "core/broadcast_channel.hpp"
#include "iam/role.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::release::versions {
struct VersionMeta;
}

namespace kelm::collab {

inline constexpr std::size_t kBroadcastCapacity = 1024;
// One message may be 4 MiB, so the count alone would let a slow connection
// make the channel hold 4 GiB; one that falls behind this gets the full state.
inline constexpr std::size_t kBroadcastByteBudget = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxOpsPerMessage = 500;
inline constexpr std::size_t kMaxCidBytes = 64;

// One entry of an "ops" message: the change id, and the operation or the
// text of why it does not read.
struct OpsItem {
    std::optional<std::string> cid;
    std::variant<Op, std::string> op;
};

// One message on the room's channel, serialised once and shared by every
// connection; a connection skips it when it is the excluded client.
struct RoomMessage {
    std::string text;
    std::optional<std::uint64_t> except;
};

class CollabRoom;

// One connection's place in the room, handed out by `join`.
class CollabSession {
public:
    std::string name;
    std::string account;  // the caller's `iam::Identity::account`; empty in tests that leave it out
    std::optional<std::string> email;
    iam::Role role;
    std::uint64_t client = 0;
    std::optional<std::string> readonly_reason;
    std::string welcome;  // the text to send first

    PresenceLimiter presence_limit;

    // Hands `send` every channel message meant for this connection that is
    // ready, waiting at most `wait` for the first; a connection that fell
    // behind the channel gets one full "state" in place of what it lost.
    // False once the channel is closed.
    bool deliver(const std::function<void(const std::string&)>& send, std::chrono::milliseconds wait);
    // The same messages one at a time, for a connection that waits for each
    // send before it takes the next: the next text, none while nothing is
    // ready, or `closed`.
    struct Next {
        std::optional<std::string> text;
        bool closed = false;
    };
    Next next();
    // Calls `wake` once something is ready to deliver (at once when it is
    // already); it runs under the channel's lock, so it may only post.
    std::uint64_t on_ready(std::function<void()> wake) { return receiver_.on_ready(std::move(wake)); }
    void cancel_wake(std::uint64_t ticket) { receiver_.cancel_wake(ticket); }

private:
    friend class CollabRoom;
    CollabSession(std::shared_ptr<CollabRoom> room, core::BroadcastReceiver<RoomMessage> receiver)
        : room_(std::move(room)), receiver_(std::move(receiver)) {}
    std::shared_ptr<CollabRoom> room_;
    core::BroadcastReceiver<RoomMessage> receiver_;
};

struct JoinRequest {
    std::string name;  // already cleaned
    std::optional<std::string> email;
    iam::Role role;
    // Set in a protected environment: every connection is read-only.
    std::optional<std::string> protected_environment;
    std::optional<std::string> epoch;
    std::optional<std::uint64_t> seq;
    // Who the caller is (`iam::Identity::account`): change ids are told
    // apart by it, since display names are not unique.
    std::string account;
};

// What the shared-draft deploy takes from the room when it starts.
struct DraftDeployStart {
    // The draft's flow document, or the reader's error when the draft does
    // not read as one (it must then not be deployed).
    Result<pipeline::model::FlowDoc> doc;
    std::uint64_t seq = 0;
    std::vector<std::string> authors;
};

class CollabRoom : public std::enable_shared_from_this<CollabRoom> {
public:
    // A room read back from its file: the seq the file held, and the one
    // this room began numbering after.
    struct Resumed {
        std::uint64_t file_seq = 0;
        std::uint64_t began_at = 0;
    };
    struct Start {
        std::optional<std::filesystem::path> file;
        std::string epoch;
        std::uint64_t seq = 0;
        std::optional<Resumed> resumed;
        std::uint64_t live_version = 0;
        Draft draft;
        std::map<std::string, Author> authors;
    };
    // The file's saver, run by the save task (one save at a time).
    using Saver = std::function<void(CollabRoom&)>;

    CollabRoom(Start start, Saver saver);
    ~CollabRoom();
    CollabRoom(const CollabRoom&) = delete;
    CollabRoom& operator=(const CollabRoom&) = delete;

    // Subscribes, gives a client id and colour, announces "joined" to the
    // others and builds the welcome (delta or full catch-up).
    CollabSession join(JoinRequest request);
    // Removes the peer and announces "left".
    void leave(const CollabSession& session);
    // Reads an "ops" message and applies it; the replies for the sender.
    std::vector<std::string> handle_ops(const CollabSession& session, const nlohmann::json& message);
    // Applies a batch under the lock; the "ack" and "refused" replies.
    // `account` tells senders apart (empty: `user`, the display name).
    std::vector<std::string> apply_op(std::uint64_t client, const std::string& user,
                                      const std::optional<std::string>& email, std::vector<OpsItem> items,
                                      const std::string& account = {});
    // Rate-limits, cleans, stores and relays a "presence" message.
    void presence(CollabSession& session, const nlohmann::json& message,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The "state" message text.
    std::string state_message();
    // Starts the draft over from a document (discard, or following the live
    // flow in a protected environment).
    void reset(const pipeline::model::FlowDoc& doc, std::uint64_t version, const std::string& by,
               const std::string& reason);
    // A version became live by a route other than the shared-draft deploy.
    void note_live_deploy(std::uint64_t version, const std::optional<release::versions::VersionMeta>& meta);
    // The shared-draft deploy: none when one is already running.
    std::optional<DraftDeployStart> begin_draft_deploy();
    [[nodiscard]] bool draft_deploy_running();
    // Ends it; on success announces the version ("deployed" via "collab").
    void finish_draft_deploy(const DraftDeployStart& start, std::optional<std::uint64_t> version,
                             const std::string& actor, const std::optional<std::string>& message,
                             const std::vector<std::string>& co_authors);

    void broadcast(const nlohmann::json& message, std::optional<std::uint64_t> except = std::nullopt);
    pipeline::model::FlowDoc draft_doc();
    // {epoch, seq, base_version, authors, peers} in one hold of the lock;
    // peers in ascending client id.
    nlohmann::json state_summary();
    // Logged ops after seq n, oldest first, in their catch-up form.
    nlohmann::json ops_after(std::uint64_t n);

    // For the store and tests.
    const std::optional<std::filesystem::path>& file() const { return file_; }
    bool take_dirty() { return dirty_.exchange(false); }
    void set_dirty_again() { dirty_.store(true); }
    File snapshot();
    std::uint64_t seq();
    std::string epoch();
    std::uint64_t base_version();
    // The draft as it stands: one copy per epoch and sequence, shared by
    // every reader at that point (each open editor reads it after every
    // pause in typing).
    std::shared_ptr<const Draft> shared_draft();
    Draft draft();
    // Waits until no save is running and none is pending (tests, shutdown).
    void flush_saves();
    // Serialises saves: the task's and the shutdown's share the temporary file.
    std::mutex& save_lock() { return save_mu_; }

private:
    nlohmann::json authors_json_locked() const;
    void announce_external_locked(std::uint64_t version, const std::optional<release::versions::VersionMeta>& meta);
    void broadcast_locked(const nlohmann::json& message, std::optional<std::uint64_t> except);
    void mark_dirty_locked();
    void save_loop();

    const std::optional<std::filesystem::path> file_;
    core::BroadcastChannel<RoomMessage> channel_{kBroadcastCapacity, kBroadcastByteBudget,
                                                 [](const RoomMessage& m) { return m.text.size(); }};
    std::atomic<bool> dirty_{false};

    std::mutex mu_;
    std::string epoch_;
    // The draft's text for a state message, kept for the epoch and sequence
    // it was made at: a peer asking again and again (a resync needs no edit
    // rights) must not serialise a large draft under the lock each time.
    struct StateText {
        std::string epoch;
        std::uint64_t seq = 0;
        std::shared_ptr<const std::string> text;
    };
    std::optional<StateText> state_text_;
    // Writes out a copy of the draft taken at `epoch` and `seq`, outside
    // `mu_`, and keeps the text while the draft is still there.
    std::shared_ptr<const std::string> keep_state_text(const Draft& copy, const std::string& epoch, std::uint64_t seq);
    // The copy `shared_draft` gives, for the epoch and sequence it was
    // made at; `mu_` is held.
    struct DraftCopy {
        std::string epoch;
        std::uint64_t seq = 0;
        std::shared_ptr<const Draft> draft;
    };
    std::optional<DraftCopy> draft_copy_;
    std::shared_ptr<const Draft> shared_draft_locked();
    // Until the first reset, which starts a numbering no earlier client knows.
    std::optional<Resumed> resumed_;
    OpLog log_;
    Draft draft_;
    std::uint64_t seq_ = 0;
    std::uint64_t base_version_ = 0;
    std::map<std::string, Author> authors_;
    PeerTable peers_;
    std::uint64_t live_version_seen_ = 0;
    bool deploying_ = false;
    // The newest version another route made live while the shared-draft
    // deploy ran: it is announced once that deploy has ended, unless the
    // draft's own version is newer.
    std::optional<std::uint64_t> live_during_deploy_;
    std::shared_ptr<const release::versions::VersionMeta> live_during_deploy_meta_;

    // The save task: one pending wake-up, not a count.
    Saver saver_;
    std::mutex save_mu_;
    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool wake_ = false;
    bool saving_ = false;
    bool stop_ = false;
    std::thread save_thread_;
};

// The unsaved changes of the room's draft against the live flow.
nlohmann::json diff_flow_documents(CollabRoom& room, const pipeline::model::FlowDoc& live);

// A fresh epoch: 8 random bytes as 16 lowercase hex digits.
std::string new_epoch();

}  // namespace kelm::collab
