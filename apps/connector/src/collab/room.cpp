/*
 * Runs one shared draft: clients join and leave, their edits are applied in order, numbered,
 * logged and broadcast, and versions going live move the base version. `mu_` guards the draft, its
 * epoch and sequence number, the authors, peers and log, while `wake_mu_` guards just the
 * handshake with the save thread. Where both are needed, `mu_` is taken first. An epoch and a
 * sequence number together name one state of the draft, which is how kept copies and texts are
 * matched. Costly serialisation for joins and state requests is done on such copies after `mu_` is
 * released.
 */
#include "collab/room.hpp"

#include <algorithm>
#include <utility>

#include "collab/draft_doc.hpp"
#include "collab/wire.hpp"
#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "core/system_random.hpp"
#include "release/versions/version_meta.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json cid_value(const std::optional<std::string>& cid) {
    return cid ? json(*cid) : json(nullptr);
}

constexpr std::chrono::milliseconds kSaveDelay{150};
// A catch-up this small is sent as ops whatever the draft weighs.
constexpr std::size_t kSmallCatchUpBytes = 4 * 1024 * 1024;

}  // namespace

// Eight random bytes as 16 hex digits, so that sequence numbers from before a reset are not taken
// for numbers of the new draft.
std::string new_epoch() {
    return core::hex_encode(core::system_random_bytes(8));
}

// Waits up to `wait` for the first message, then empties the queue without waiting again. Returns
// false once the channel is closed and true when nothing more is queued.
bool CollabSession::deliver(const std::function<void(const std::string&)>& send, std::chrono::milliseconds wait) {
    auto next = receiver_.recv_for(wait);
    while (true) {
        if (auto* message = std::get_if<RoomMessage>(&next)) {
            if (!message->except || *message->except != client) send(message->text);
        } else if (std::holds_alternative<core::Lagged>(next)) {
            // Messages were lost, so the whole state replaces them. It is taken at the room's
            // present number, so ops still queued behind it may already be contained in it.
            send(room_->state_message());
        } else if (std::holds_alternative<core::Closed>(next)) {
            return false;
        } else {
            return true;
        }
        next = receiver_.try_recv();
    }
}

// The form of deliver that never waits: one message per call, the session's own excluded messages
// skipped. No text with a false flag means nothing yet; no text with a true flag means the channel
// has closed.
CollabSession::Next CollabSession::next() {
    while (true) {
        auto received = receiver_.try_recv();
        if (auto* message = std::get_if<RoomMessage>(&received)) {
            if (message->except && *message->except == client) continue;
            return Next{std::move(message->text), false};
        }
        if (std::holds_alternative<core::Lagged>(received)) return Next{room_->state_message(), false};
        return Next{std::nullopt, std::holds_alternative<core::Closed>(received)};
    }
}

// Both the base version and the highest version seen start at the live one, so a later notice of
// that same version is ignored.
CollabRoom::CollabRoom(Start start, Saver saver)
    : file_(std::move(start.file)),
      epoch_(std::move(start.epoch)),
      resumed_(std::move(start.resumed)),
      draft_(std::move(start.draft)),
      seq_(start.seq),
      base_version_(start.live_version),
      authors_(std::move(start.authors)),
      live_version_seen_(start.live_version),
      saver_(std::move(saver)) {
    // Started in the body, when every member the thread uses has been initialised. Without a file
    // or a saver there is no thread, and the calls that wake or await it return early.
    if (file_ && saver_) save_thread_ = std::thread([this] { save_loop(); });
}

CollabRoom::~CollabRoom() {
    {
        // The flag is set under the lock so that the save thread cannot check it, miss the change
        // and then sleep through the notification.
        std::lock_guard lock(wake_mu_);
        stop_ = true;
    }
    wake_cv_.notify_all();
    // The loop ends on stop even with a write still pending; flush_saves, called earlier, is what
    // waits for one. Joining comes before the members the thread uses are destroyed.
    if (save_thread_.joinable()) save_thread_.join();
    channel_.close();
}

void CollabRoom::save_loop() {
    while (true) {
        {
            std::unique_lock lock(wake_mu_);
            wake_cv_.wait(lock, [&] { return wake_ || stop_; });
            if (stop_) return;
            wake_ = false;
            // Set under the same hold that clears `wake_`, so flush_saves never sees both down
            // while a write is still due.
            saving_ = true;
            // Changes made during this pause go into the same write.
            if (wake_cv_.wait_for(lock, kSaveDelay, [&] { return stop_; })) {
                saving_ = false;
                return;
            }
        }
        // Called with `wake_mu_` free, so an edit made during the write can raise `wake_` again
        // and gets another round.
        saver_(*this);
        {
            std::lock_guard lock(wake_mu_);
            saving_ = false;
        }
        // Wakes the callers of flush_saves, who wait on the same condition as this thread.
        wake_cv_.notify_all();
    }
}

// Returns when no write is due or running, or when the room is stopping. Edits that go on arriving
// prolong the wait, since each raises `wake_` again.
void CollabRoom::flush_saves() {
    if (!save_thread_.joinable()) return;
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait(lock, [&] { return stop_ || (!wake_ && !saving_); });
}

// Called with `mu_` held and takes `wake_mu_` inside it. The save thread releases `wake_mu_`
// before calling the saver, so the two locks are not taken in the opposite order there.
void CollabRoom::mark_dirty_locked() {
    dirty_.store(true);
    if (!save_thread_.joinable()) return;
    {
        std::lock_guard lock(wake_mu_);
        wake_ = true;
    }
    wake_cv_.notify_all();
}

// The message is turned into text once for all receivers. Publishing under `mu_` makes the order
// of messages the order of the changes they describe.
void CollabRoom::broadcast_locked(const json& message, std::optional<std::uint64_t> except) {
    channel_.publish(RoomMessage{core::to_json_text(message), except});
}

// For callers that have already released `mu_`, as leave and presence have; their messages may
// fall anywhere between the ops of others.
void CollabRoom::broadcast(const json& message, std::optional<std::uint64_t> except) {
    broadcast_locked(message, except);
}

// Latest editor first, equal numbers in name order because the sort is stable. The pointers go
// into `authors_`, so the lock must be held until the JSON is built.
json CollabRoom::authors_json_locked() const {
    std::vector<const Author*> ordered;
    for (const auto& [name, author] : authors_) ordered.push_back(&author);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Author* a, const Author* b) { return a->last_seq > b->last_seq; });
    json out = json::array();
    for (const Author* a : ordered) out.push_back(author_json(*a));
    return out;
}

// Returns what the log still holds and does not say whether older ops are gone.
json CollabRoom::ops_after(std::uint64_t n) {
    std::lock_guard lock(mu_);
    return log_.after(n);
}

// Registers the peer, then decides between a delta and the whole draft. With a matching epoch, a
// client at 40 in a room at 42 gets ops 41 and 42 if the log still holds both and they are not too
// heavy; otherwise it gets the full state. Protection is tested before the role, so an editor in a
// protected environment is read-only too.
CollabSession CollabRoom::join(JoinRequest request) {
    std::unique_lock lock(mu_);
    CollabSession session(shared_from_this(), channel_.subscribe());

    std::optional<std::string> reason;
    if (request.protected_environment)
        reason = "protected";
    else if (request.role < iam::Role::Editor)
        reason = "role";

    const std::uint64_t client =
        peers_.add(Peer{request.name, request.email, request.role, {}, std::nullopt, now_ms(), reason});
    const json you = peers_.to_json(client);
    // Leaves out the newcomer, whose queue is already subscribed; it finds itself under "you" in
    // the welcome instead.
    broadcast_locked(json{{"type", "joined"}, {"peer", you}}, client);

    // A client that saw exactly what the file held before a restart stands
    // where this room began numbering; one that saw more holds numbers the
    // file never had and takes the whole draft.
    if (resumed_ && request.epoch == epoch_ && request.seq == resumed_->file_seq) request.seq = resumed_->began_at;
    // Ops that overwrote the same fields again and again can outweigh the
    // draft by far: past the draft's own size (its weight, which is kept,
    // not its text, which would be written out here) the client takes the
    // draft.
    const bool delta = request.epoch && request.seq && *request.epoch == epoch_ && *request.seq <= seq_ &&
                       log_.covers(*request.seq, seq_) &&
                       log_.bytes_after(*request.seq) <= std::max(kSmallCatchUpBytes, draft_.weight());
    json welcome{{"client", client},
                 {"readonly", reason.has_value()},
                 {"reason", reason ? json(*reason) : json(nullptr)},
                 {"environment", request.protected_environment ? json(*request.protected_environment) : json(nullptr)},
                 {"epoch", epoch_},
                 {"seq", seq_},
                 {"base_version", base_version_},
                 {"authors", authors_json_locked()},
                 {"peers", peers_.list_json(client)},
                 {"mode", delta ? "delta" : "full"}};
    // The draft's kept text, or a copy written out after the lock: the
    // receiver is subscribed under this same hold, so every later op
    // follows the welcome and none is inside it.
    std::shared_ptr<const std::string> state;
    // Filled just when the full state is needed and no kept text matches the present epoch and
    // number.
    std::shared_ptr<const Draft> copy;
    const std::string epoch = epoch_;
    const std::uint64_t seq = seq_;
    if (delta)
        welcome["ops"] = log_.after(*request.seq);
    else if (state_text_ && state_text_->epoch == epoch_ && state_text_->seq == seq_)
        state = state_text_->text;
    else
        copy = shared_draft_locked();
    // Everything used below is a local copy or shared and constant, so writing out a large draft
    // does not hold up the editors.
    lock.unlock();

    if (delta) {
        welcome["type"] = "welcome";
        welcome["you"] = you;
        session.welcome = core::to_json_text(welcome);
    } else {
        if (!state) state = keep_state_text(*copy, epoch, seq);
        // Where the writer puts it, the members being in name order and
        // "state", "type" and "you" the last of them.
        std::string text = core::to_json_text(welcome);
        // Drops the closing brace so that the last members can be appended, the draft's text going
        // in without being parsed again. A new welcome member whose name sorts after "state" would
        // break the name order.
        text.pop_back();
        text.append(",\"state\":").append(*state).append(",\"type\":\"welcome\",\"you\":");
        text.append(core::to_json_text(you)).append("}");
        session.welcome = std::move(text);
    }

    // The request's strings are moved out only now, since the peer entry and the welcome were made
    // from them above.
    session.name = std::move(request.name);
    session.account = std::move(request.account);
    session.email = std::move(request.email);
    session.role = request.role;
    session.client = client;
    session.readonly_reason = std::move(reason);
    return session;
}

void CollabRoom::leave(const CollabSession& session) {
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        // The second call for the same client finds nothing to remove, so "left" is sent at most
        // once for each.
        removed = peers_.remove(session.client);
    }
    if (removed) broadcast(json{{"type", "left"}, {"client", session.client}});
}

// Checks the message as a whole first (a list, write access, at most 500 entries), and any failure
// there applies nothing. After that a bad entry is refused alone and the rest still go through.
// Returned are the replies for the sender only; the others hear of the edits through the
// broadcast.
std::vector<std::string> CollabRoom::handle_ops(const CollabSession& session, const json& message) {
    const json* ops = nullptr;
    if (message.is_object())
        if (auto it = message.find("ops"); it != message.end() && it->is_array()) ops = &*it;
    if (ops == nullptr) return {collab_error("bad_message", "ops needs a list")};
    if (session.readonly_reason) {
        json cids = json::array();
        // Each entry gets its place in the list, null where no change id can be read, so the
        // sender learns which changes were turned down.
        for (const auto& entry : *ops) cids.push_back(cid_value(read_cid(entry)));
        const char* text = *session.readonly_reason == "protected"
                               ? "this environment is protected: the shared draft is read-only"
                               : "your role cannot edit the shared draft (editor needed)";
        return {core::to_json_text(json{{"type", "error"},
                                        {"code", "read_only"},
                                        {"message", text},
                                        {"reason", *session.readonly_reason},
                                        {"cids", std::move(cids)}})};
    }
    if (ops->size() > kMaxOpsPerMessage) return {collab_error("too_many_ops", "at most 500 ops per message")};

    std::vector<OpsItem> items;
    items.reserve(ops->size());
    for (const auto& entry : *ops) {
        // Starts out as an error and is replaced when an operation is found, so an entry that is
        // no object or has no "op" keeps this text.
        OpsItem item{read_cid(entry), std::string("missing op")};
        if (entry.is_object()) {
            if (auto it = entry.find("op"); it != entry.end()) {
                auto op = Op::from_value(*it);
                if (op)
                    item.op = std::move(*op);
                else
                    item.op = std::move(op.error().message);
            }
        }
        items.push_back(std::move(item));
    }
    return apply_op(session.client, session.name, session.email, std::move(items), session.account);
}

// Takes the whole batch under one hold, so no other client's edit gets in between. For a room at 7
// and a batch of a resent c1, an unreadable c2 and a fresh c3: c3 becomes 8 and is broadcast, c1
// is acknowledged with seq 8, and c2 is refused.
std::vector<std::string> CollabRoom::apply_op(std::uint64_t client, const std::string& user,
                                              const std::optional<std::string>& email, std::vector<OpsItem> items,
                                              const std::string& account) {
    const std::string& sender = account.empty() ? user : account;
    json acks = json::array();
    json refused_cids = json::array();
    std::optional<std::pair<std::string, std::string>> first_refusal;
    auto refuse = [&](const json& cid, std::string code, std::string message) {
        // Every refused id is reported, but the code and message are those of the first refusal.
        refused_cids.push_back(cid);
        if (!first_refusal) first_refusal.emplace(std::move(code), std::move(message));
    };
    std::uint64_t seq_after = 0;
    {
        std::lock_guard lock(mu_);
        json applied = json::array();
        bool author_added = false;
        for (auto& item : items) {
            const json cid = cid_value(item.cid);
            // Checked before the operation itself, since applying a resent change again could undo
            // what others did after it.
            if (item.cid && log_.applied(sender, *item.cid)) {
                acks.push_back(cid);
                continue;
            }
            if (auto* error = std::get_if<std::string>(&item.op)) {
                refuse(cid, "invalid", *error);
                continue;
            }
            Op& op = std::get<Op>(item.op);
            const ApplyOutcome outcome = draft_.apply(op);
            if (outcome.kind == ApplyOutcome::Kind::refused) {
                refuse(cid, outcome.code, outcome.message);
                continue;
            }
            // Acknowledged without a number, a log entry or an author's credit. As its id is not
            // logged, a resend is tried against the draft anew.
            if (outcome.kind == ApplyOutcome::Kind::no_target) {
                acks.push_back(cid);
                continue;
            }
            const std::uint64_t seq = ++seq_;
            const std::int64_t now = now_ms();
            // A known author's entry is left as it is and only updated below; the zero counts
            // apply to a new one.
            auto [author, added] = authors_.try_emplace(user, Author{user, email, 0, 0, now});
            author_added = author_added || added;
            ++author->second.ops;
            author->second.last_seq = seq;
            author->second.last_ms = now;
            // Has to come before the append, which moves the operation away.
            applied.push_back(json{{"seq", seq}, {"cid", cid}, {"op", collab_op_to_json(op)}});
            log_.append(LoggedOp{std::move(op), user, item.cid, seq, client, account});
        }
        // A batch that was merely acknowledged or refused sends nothing to the others and causes
        // no save. The sender is not excluded here: the echo with its `cid` is how it learns that
        // a change was applied.
        if (!applied.empty()) {
            broadcast_locked(json{{"type", "ops"}, {"client", client}, {"user", user}, {"ops", std::move(applied)}},
                             std::nullopt);
            if (author_added)
                broadcast_locked(json{{"type", "authors"}, {"authors", authors_json_locked()}}, std::nullopt);
            mark_dirty_locked();
        }
        // Read under the lock, so the acknowledged number covers this batch and nothing applied
        // after it.
        seq_after = seq_;
    }
    std::vector<std::string> replies;
    if (!acks.empty())
        replies.push_back(core::to_json_text(json{{"type", "ack"}, {"cids", std::move(acks)}, {"seq", seq_after}}));
    if (first_refusal)
        replies.push_back(core::to_json_text(json{{"type", "refused"},
                                                  {"cids", std::move(refused_cids)},
                                                  {"code", first_refusal->first},
                                                  {"message", first_refusal->second}}));
    return replies;
}

void CollabRoom::presence(CollabSession& session, const json& message, std::chrono::steady_clock::time_point now) {
    // Messages over the rate are dropped without a reply. The bucket belongs to the session, so no
    // room lock is needed.
    if (!session.presence_limit.take(now)) return;

    json cleaned = clean_presence(message);
    {
        std::lock_guard lock(mu_);
        // The table gets a copy without the "type" and "client" added below. A client that has
        // left is not announced again.
        if (!peers_.set_presence(session.client, cleaned)) return;
    }
    cleaned["type"] = "presence";
    cleaned["client"] = session.client;
    broadcast(cleaned, session.client);
}

// Writes the text without the lock, then keeps it only if the room still stands at the same epoch
// and number. The text returned is right for the state passed in either way.
std::shared_ptr<const std::string> CollabRoom::keep_state_text(const Draft& copy, const std::string& epoch,
                                                               std::uint64_t seq) {
    auto state = std::make_shared<const std::string>(core::to_json_text(draft_state_json(copy)));
    std::lock_guard lock(mu_);
    if (epoch_ == epoch && seq_ == seq) state_text_ = StateText{epoch, seq, state};
    return state;
}

// The head and the draft, as text or as copy, are taken under one hold, so authors, base version
// and number all belong to the state that follows them.
std::string CollabRoom::state_message() {
    std::shared_ptr<const std::string> state;
    std::shared_ptr<const Draft> copy;
    std::string epoch;
    std::uint64_t seq = 0;
    std::string head;
    {
        std::lock_guard lock(mu_);
        // A kept text of an older draft is made again from a copy, outside
        // the lock: readers asking after every edit (a viewer's resync)
        // would hold every editor's ops for the whole serialisation.
        if (state_text_ && state_text_->epoch == epoch_ && state_text_->seq == seq_)
            state = state_text_->text;
        else
            copy = shared_draft_locked();
        epoch = epoch_;
        seq = seq_;
        // The members in the order the JSON writer gives them (by name).
        head = "{\"authors\":" + core::to_json_text(authors_json_locked()) +
               ",\"base_version\":" + core::to_json_text(json(base_version_)) +
               ",\"epoch\":" + core::to_json_text(json(epoch_)) + ",\"seq\":" + core::to_json_text(json(seq_)) +
               ",\"state\":";
    }
    if (!state) state = keep_state_text(*copy, epoch, seq);
    // Put together outside the lock: the draft's text is shared, not copied
    // under it.
    std::string out;
    // The closing piece appended below is 16 characters long, so 20 spares a second allocation.
    out.reserve(head.size() + state->size() + 20);
    out.append(head).append(*state).append(",\"type\":\"state\"}");
    return out;
}

void CollabRoom::reset(const pipeline::model::FlowDoc& doc, std::uint64_t version, const std::string& by,
                       const std::string& reason) {
    // Converted before the lock is taken, so editors do not wait for it.
    Draft fresh = draft_flow_value(doc);
    std::lock_guard lock(mu_);
    draft_ = std::move(fresh);
    // The new epoch makes every number clients hold useless for a delta, so on rejoining they get
    // the full draft. The sequence number goes on rising and does not start again.
    epoch_ = new_epoch();
    resumed_.reset();
    ++seq_;
    base_version_ = version;
    // Kept as a maximum, so a reset to an older version does not make a newer one already
    // announced look new.
    live_version_seen_ = std::max(live_version_seen_, version);
    log_.clear();
    authors_.clear();
    broadcast_locked(json{{"type", "reset"},
                          {"by", by},
                          {"reason", reason},
                          {"epoch", epoch_},
                          {"seq", seq_},
                          {"base_version", base_version_},
                          {"state", draft_state_json(draft_)},
                          {"authors", json::array()}},
                     std::nullopt);
    mark_dirty_locked();
}

// Versions at or below the highest seen are ignored, which covers repeated and late notices. The
// meta is optional.
void CollabRoom::note_live_deploy(std::uint64_t version, const std::optional<release::versions::VersionMeta>& meta) {
    std::lock_guard lock(mu_);
    if (live_version_seen_ >= version) return;
    if (deploying_) {
        // It may be the draft's own version; which it is shows at the end.
        if (!live_during_deploy_ || *live_during_deploy_ < version) {
            // Only the highest version is kept: if 5 and 6 both arrive during the deploy, 6 is
            // looked at when it ends.
            live_during_deploy_ = version;
            live_during_deploy_meta_ = meta ? std::make_shared<const release::versions::VersionMeta>(*meta) : nullptr;
        }
        return;
    }
    announce_external_locked(version, meta);
}

// Moves the base version and starts the authors over, but leaves the draft and its number alone,
// so kept copies and texts of the draft stay valid. Without meta the actor is "unknown" and the
// kind "deploy".
void CollabRoom::announce_external_locked(std::uint64_t version,
                                          const std::optional<release::versions::VersionMeta>& meta) {
    live_version_seen_ = version;
    base_version_ = version;
    authors_.clear();
    json co_authors = json::array();
    if (meta)
        for (const auto& name : meta->co_authors) co_authors.push_back(name);
    broadcast_locked(
        json{{"type", "deployed"},
             {"version", version},
             {"actor", meta ? meta->actor : std::string("unknown")},
             {"message", meta && meta->message ? json(*meta->message) : json(nullptr)},
             {"kind", meta ? release::versions::version_kind_word(meta->kind) : std::string_view("deploy")},
             {"co_authors", std::move(co_authors)},
             {"via", "external"},
             {"at_ms", now_ms()},
             {"authors", json::array()}},
        std::nullopt);
    mark_dirty_locked();
}

// Empty when another deploy is running. Document, number and authors are taken under one hold and
// so describe the same draft. Each start must be followed by finish_draft_deploy, on failure too,
// or no later deploy can begin.
std::optional<DraftDeployStart> CollabRoom::begin_draft_deploy() {
    std::lock_guard lock(mu_);
    if (deploying_) return std::nullopt;
    deploying_ = true;
    DraftDeployStart start{draft_.read_flow_doc(), seq_, {}};
    for (const auto& [name, author] : authors_) start.authors.push_back(name);
    return start;
}

bool CollabRoom::draft_deploy_running() {
    std::lock_guard lock(mu_);
    return deploying_;
}

// An empty `version` means that the deploy failed: base version and authors stay, and just a
// version that went live meanwhile is announced.
void CollabRoom::finish_draft_deploy(const DraftDeployStart& start, std::optional<std::uint64_t> version,
                                     const std::string& actor, const std::optional<std::string>& message,
                                     const std::vector<std::string>& co_authors) {
    std::lock_guard lock(mu_);
    deploying_ = false;
    const auto live_meanwhile = std::exchange(live_during_deploy_, std::nullopt);
    const auto meta_meanwhile = std::exchange(live_during_deploy_meta_, nullptr);
    const auto announce_meanwhile = [&] {
        // If the version held back is 5 and the draft itself became 5, it is already seen and
        // nothing is sent. If it is 6, or if the deploy failed, it is announced as external.
        if (!live_meanwhile || *live_meanwhile <= live_version_seen_) return;
        announce_external_locked(*live_meanwhile, meta_meanwhile ? std::optional(*meta_meanwhile) : std::nullopt);
    };
    if (!version) return announce_meanwhile();
    live_version_seen_ = std::max(live_version_seen_, *version);
    base_version_ = *version;
    // Those who changed the draft while it was being deployed stay authors.
    std::erase_if(authors_, [&](const auto& entry) { return entry.second.last_seq <= start.seq; });
    broadcast_locked(json{{"type", "deployed"},
                          {"version", *version},
                          {"actor", actor},
                          {"message", message ? json(*message) : json(nullptr)},
                          {"kind", "deploy"},
                          {"co_authors", co_authors},
                          {"via", "collab"},
                          {"at_ms", now_ms()},
                          {"authors", authors_json_locked()}},
                     std::nullopt);
    mark_dirty_locked();
    // Comes after the draft's own announcement, so a newer version from elsewhere has the last
    // word on the base version.
    announce_meanwhile();
}

pipeline::model::FlowDoc CollabRoom::draft_doc() {
    // Converted from the shared copy outside the lock, which every open
    // editor's check of the draft after each change would otherwise hold.
    return shared_draft()->to_flow_doc();
}

json CollabRoom::state_summary() {
    std::lock_guard lock(mu_);
    return json{{"epoch", epoch_},
                {"seq", seq_},
                {"base_version", base_version_},
                {"authors", authors_json_locked()},
                {"peers", peers_.list_json()}};
}

// The fields and the shared copy are taken under one hold and so agree with each other; the large
// copy into the result is made after it.
File CollabRoom::snapshot() {
    File f;
    std::shared_ptr<const Draft> draft;
    {
        std::lock_guard lock(mu_);
        f.epoch = epoch_;
        f.seq = seq_;
        f.base_version = base_version_;
        for (const auto& [name, author] : authors_) f.authors.push_back(author);
        draft = shared_draft_locked();
    }
    f.draft = *draft;
    return f;
}

std::uint64_t CollabRoom::seq() {
    std::lock_guard lock(mu_);
    return seq_;
}

std::string CollabRoom::epoch() {
    std::lock_guard lock(mu_);
    return epoch_;
}

std::uint64_t CollabRoom::base_version() {
    std::lock_guard lock(mu_);
    return base_version_;
}

// Makes a new copy only when the epoch or number has moved, so several readers of one state share
// it. This relies on every change of the draft raising the number. Earlier holders keep their old
// copy.
std::shared_ptr<const Draft> CollabRoom::shared_draft_locked() {
    if (!draft_copy_ || draft_copy_->epoch != epoch_ || draft_copy_->seq != seq_)
        draft_copy_ = DraftCopy{epoch_, seq_, std::make_shared<const Draft>(draft_)};
    return draft_copy_->draft;
}

std::shared_ptr<const Draft> CollabRoom::shared_draft() {
    std::lock_guard lock(mu_);
    return shared_draft_locked();
}

// The caller gets a copy of its own, made after the lock is released.
Draft CollabRoom::draft() {
    return *shared_draft();
}

// The room is locked only to fetch the draft, not for the comparison, so the result describes the
// draft as it was at that moment.
json diff_flow_documents(CollabRoom& room, const pipeline::model::FlowDoc& live) {
    const pipeline::model::FlowDoc draft_doc = room.draft_doc();
    return unsaved_against_live(draft_doc, live).to_json();
}

}  // namespace kelm::collab
