#include "sources/sql/cursor_paging.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace kelm::sources::sql {
namespace {

// Last non-NULL cursor among the first `count` rows.
std::optional<std::string> last_value(const std::vector<std::optional<std::string>>& cursors, std::size_t count) {
    for (std::size_t i = count; i > 0; --i) {
        if (cursors[i - 1]) return cursors[i - 1];
    }
    return std::nullopt;
}

ReadPosition after_or(const std::optional<std::string>& value, const ReadPosition& fallback) {
    if (!value) return fallback;
    return ReadPosition{PageForm::after, *value, 0};
}

}  // namespace

ReadPosition position_after(const std::optional<std::string>& saved) {
    return after_or(saved, ReadPosition{});
}

PagePlan plan_page(const ReadPosition& at, const std::vector<std::optional<std::string>>& cursors,
                   std::size_t page_rows) {
    const auto n = cursors.size();
    if (at.form == PageForm::within) {
        if (n >= page_rows) return {n, ReadPosition{PageForm::within, at.value, at.offset + n}, false};
        return {n, ReadPosition{PageForm::after, at.value, 0}, false};
    }
    // Short page, or a full one ending in NULLs (which sort after every
    // value): every value in it is complete.
    if (n < page_rows || !cursors.back()) return {n, after_or(last_value(cursors, n), at), false};
    std::size_t first = n - 1;
    while (first > 0 && cursors[first - 1] == cursors.back()) --first;
    if (first == 0) return {0, ReadPosition{PageForm::within, *cursors.back(), 0}, true};
    return {first, after_or(last_value(cursors, first), at), false};
}

struct CursorProgress::State {
    struct Group {
        std::optional<std::string> value;
        std::size_t outstanding = 0;
        // No more rows of this value will be delivered.
        bool closed = false;
        bool retry = false;
    };

    std::mutex mu;
    std::optional<std::string> saved;
    // `saved` moved since it was last written.
    bool unsaved = false;
    Save save;
    ReadPosition read;
    std::uint64_t generation = 0;
    bool rewind_pending = false;
    std::deque<Group> groups;
    // Index of groups.front() among every group made in this generation.
    std::uint64_t first_group = 0;

    void rewind_locked() {
        read = position_after(saved);
        groups.clear();
        first_group = 0;
        ++generation;
        rewind_pending = false;
    }

    void advance_locked() {
        std::optional<std::string> moved;
        while (!groups.empty()) {
            auto& g = groups.front();
            if (g.outstanding > 0 || !g.closed || g.retry) break;
            if (g.value) moved = g.value;
            groups.pop_front();
            ++first_group;
        }
        if (moved && moved != saved) {
            saved = moved;
            unsaved = true;
        }
        // Written once a batch: when every row delivered so far has settled,
        // or at the next read. Each write rewrites the whole document with
        // two syncs, and rows settle one at a time on the sink's thread.
        if (groups.empty()) save_locked();
    }

    void save_locked() {
        if (!unsaved) return;
        unsaved = false;
        if (save) save(*saved);
    }

    void settle(std::uint64_t gen, std::uint64_t group, core::AckOutcome outcome) {
        std::lock_guard lock(mu);
        if (gen != generation || group < first_group) return;
        auto& g = groups[group - first_group];
        --g.outstanding;
        if (outcome == core::AckOutcome::Retry) {
            g.retry = true;
            rewind_pending = true;
        }
        advance_locked();
    }
};

CursorProgress::CursorProgress(std::optional<std::string> saved, Save save) : state_(std::make_shared<State>()) {
    state_->saved = std::move(saved);
    state_->save = std::move(save);
    state_->read = position_after(state_->saved);
}

CursorProgress::~CursorProgress() {
    std::lock_guard lock(state_->mu);
    state_->save_locked();
}

ReadPosition CursorProgress::read_position() {
    std::lock_guard lock(state_->mu);
    state_->save_locked();
    if (state_->rewind_pending) state_->rewind_locked();
    return state_->read;
}

std::optional<std::string> CursorProgress::saved() const {
    std::lock_guard lock(state_->mu);
    return state_->saved;
}

void CursorProgress::rewind() {
    std::lock_guard lock(state_->mu);
    state_->save_locked();
    state_->rewind_locked();
}

std::vector<core::Ack> CursorProgress::deliver(const ReadPosition& at, const PagePlan& plan,
                                               const std::vector<std::optional<std::string>>& cursors) {
    std::vector<core::Ack> acks;
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    s.read = plan.next;
    for (std::size_t i = 0; i < plan.deliver && i < cursors.size(); ++i) {
        if (s.groups.empty() || s.groups.back().closed || s.groups.back().value != cursors[i]) {
            if (!s.groups.empty()) s.groups.back().closed = true;
            s.groups.push_back(State::Group{cursors[i]});
        }
        ++s.groups.back().outstanding;
        const auto group = s.first_group + s.groups.size() - 1;
        auto [ack, receiver] = core::Ack::create();
        std::weak_ptr<State> weak = state_;
        ack.on_settle([weak, gen = s.generation, group](core::AckOutcome outcome) {
            if (auto st = weak.lock()) st->settle(gen, group, outcome);
        });
        acks.push_back(std::move(ack));
    }
    // A value read "within" stays open until its last page came back.
    const bool value_continues = at.form == PageForm::within && plan.next.form == PageForm::within;
    if (!value_continues) {
        for (auto& g : s.groups) g.closed = true;
    }
    s.advance_locked();
    return acks;
}

}  // namespace kelm::sources::sql
