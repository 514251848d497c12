// One poll's working step over a logged-in IMAP session: select, search,
// and for each message not yet in the connector ledger its size first (an
// oversized one is skipped without its text), its text by BODY.PEEK[], the
// record through the flow, and only once it is settled the ledger row and
// then \Seen. Delivery is at least once: a message taken again carries the
// same `_imap.key`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "flow/conn_ledger/conn_ledger.hpp"
#include "flow/records/on_pool.hpp"
#include "host_lookup/host_lookup.hpp"
#include "sources/imap/imap_settings.hpp"
#include "sources/imap/run/imap_client.hpp"
#include "sources/imap/run/mail_record.hpp"
#include "sources/imap/run/mail_structure.hpp"

namespace kelm::pipeline::imap_source {

using sources::imap::ImapSource;

inline constexpr std::size_t kMaxReportNotes = 20;

// What one record's run through the flow gave: the pollers' delivery tally
// as the fetch step reads it.
struct ImapDelivery {
    std::optional<std::string> first_message;
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
    std::uint64_t retry = 0;
};

// The counters and notes one poll writes, copied into the pollers' report.
struct ImapPollReport {
    std::vector<std::string> notes;
    std::uint64_t items_seen = 0;
    std::uint64_t items_done = 0;
    std::uint64_t items_failed = 0;
    std::uint64_t items_retry = 0;
    std::uint64_t records = 0;
};

struct ImapFetchDeps {
    conn_ledger::ConnLedger* ledger = nullptr;
    // Where the ledger's statements run: blocking work, never on the
    // threads of the loop the poll runs on.
    boost::asio::any_io_executor blocking;
    // Runs one record through the flow and waits for its settlement.
    std::function<boost::asio::awaitable<Result<ImapDelivery>>(nlohmann::json record)> deliver;
    // Asked after a record settled and before its ledger row is written;
    // true stops the poll there, as a crash would. Honoured only in test
    // builds.
    std::function<bool(std::uint32_t uid)> before_ledger_write;
    // The host lookup before the connect; the system resolver but in tests.
    net::HostLookup lookup = net::system_host_lookup;
};

// "{mailbox}|{uidvalidity}|{uid}".
std::string imap_key(std::string_view mailbox, std::uint64_t uidvalidity, std::uint32_t uid);
// The `_imap` member of a record.
nlohmann::json imap_meta(std::string_view id, std::string_view mailbox, std::uint64_t uidvalidity, std::uint32_t uid);
// What a flow test runs through the flow in place of a mail of `source`:
// a fixed invoice mail with the `_imap` member of UID 1 under UIDVALIDITY 1
// in the configured mailbox ("INBOX" when none). Reaches no server.
nlohmann::json imap_sample_record(const ImapSource& source);
// Appends while the report holds fewer than 20 notes.
void add_note(ImapPollReport& report, std::string note);
// Whether the fault point stops the poll (always false outside test builds).
bool fault_point_hit(const ImapFetchDeps& deps, std::uint32_t uid);

template <class Stream>
boost::asio::awaitable<Result<void>> mark_seen(ImapClient<Stream>& client, std::uint32_t uid) {
    auto reply = co_await client.command(fmt::format("UID STORE {} +FLAGS (\\Seen)", uid));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Result<void>{};
}

// UID sets of ascending UIDs ("3:7,9,12:13"), each short enough for one
// command line.
std::vector<std::string> imap_uid_sets(const std::vector<std::uint32_t>& ascending);

// Flags the mails a search found again, though the ledger holds them, in as
// few commands as their ranges allow: one command a mail would cost a round
// trip each, thousands a poll for a search that matches all taken mail.
template <class Stream>
boost::asio::awaitable<void> reflag_seen(ImapClient<Stream>& client, const std::vector<std::uint32_t>& uids) {
    for (const auto& set : imap_uid_sets(uids))
        (void)co_await client.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Seen)", set));
}

template <class Stream>
boost::asio::awaitable<Result<void>> fetch_new(ImapClient<Stream>& client, const ImapSource& source,
                                               const std::string& mailbox, ImapFetchDeps& deps,
                                               ImapPollReport& report) {
    auto quoted = imap_quoted(mailbox);
    if (!quoted) co_return fail(fmt::format("cannot select '{}': {}", mailbox, quoted.error().message));
    auto selected = co_await client.command("SELECT " + *quoted);
    if (!selected) co_return fail(fmt::format("cannot select '{}': {}", mailbox, selected.error().message));
    std::uint64_t uidvalidity = 0;
    for (const auto& r : selected->untagged)
        if (auto v = imap_number_after(r.line, "[UIDVALIDITY")) uidvalidity = *v;

    std::string criteria = source.search ? std::string(core::trim_unicode(*source.search)) : std::string();
    if (criteria.empty()) criteria = "UNSEEN";
    auto searched = co_await client.command("UID SEARCH " + criteria);
    if (!searched) co_return fail(fmt::format("search '{}' failed: {}", criteria, searched.error().message));
    const auto uids = imap_search_uids(searched->untagged);

    const std::uint64_t max_messages = source.max_messages.value_or(50);
    const std::uint64_t max_bytes = source.max_message_bytes.value_or(10 * 1024 * 1024);
    const bool flag_seen = source.mark_seen.value_or(true);
    const bool content = source.attachments && core::trim_unicode(*source.attachments) == "content";
    std::uint64_t taken = 0;

    // The ledger first, so a message whose flag cannot be set is still
    // never delivered twice.
    const auto mark_in_ledger = [&](std::uint32_t uid) {
        return records::on_pool(deps.blocking, [&deps, &source, &mailbox, uidvalidity, uid] {
            deps.ledger->mark_imap_seen(source.id, mailbox, static_cast<std::int64_t>(uidvalidity), uid);
            return true;
        });
    };
    const auto settle = [&](std::uint32_t uid, bool quiet) -> boost::asio::awaitable<void> {
        co_await mark_in_ledger(uid);
        if (!flag_seen) co_return;
        auto ok = co_await mark_seen(client, uid);
        if (!ok && !quiet)
            add_note(report, fmt::format("UID {}: could not set \\Seen ({}); the ledger keeps it from being "
                                         "delivered again",
                                         uid, ok.error().message));
    };

    // Found again though taken: flagged together once the walk ends.
    std::vector<std::uint32_t> settled;
    for (const std::uint32_t uid : uids) {
        const bool seen = co_await records::on_pool(deps.blocking, [&deps, &source, &mailbox, uidvalidity, uid] {
            return deps.ledger->imap_seen(source.id, mailbox, static_cast<std::int64_t>(uidvalidity), uid);
        });
        if (seen) {
            if (flag_seen) settled.push_back(uid);
            continue;
        }
        if (taken >= max_messages) {
            add_note(report, "more messages are waiting: the next poll takes them");
            co_await reflag_seen(client, settled);
            co_return Result<void>{};
        }
        ++taken;
        ++report.items_seen;

        // The size first: an oversized message is skipped unread.
        auto sized = co_await client.command(fmt::format("UID FETCH {} (UID RFC822.SIZE)", uid));
        if (!sized) co_return fail(fmt::format("fetching UID {}: {}", uid, sized.error().message));
        std::optional<std::uint64_t> size;
        for (const auto& r : sized->untagged)
            if (imap_number_after(r.line, "UID") == uid)
                if (auto v = imap_number_after(r.line, "RFC822.SIZE")) size = *v;
        if (size && *size > max_bytes) {
            ++report.items_failed;
            add_note(report,
                     fmt::format("UID {}: {} bytes, more than max_message_bytes ({}); skipped", uid, *size, max_bytes));
            co_await settle(uid, true);
            continue;
        }

        auto fetched = co_await client.command(fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[])", uid),
                                               static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX)));
        if (!fetched && client.literal_refused()) {
            // Longer than its announced size: skipped like any message over
            // the limit, but the connection is spent, so this poll ends here
            // and its \Seen flag waits for the next one. In the ledger now,
            // it no longer stands before the newer messages.
            ++report.items_failed;
            add_note(report, fmt::format("UID {}: {} bytes, more than max_message_bytes ({}); skipped", uid,
                                         *client.literal_refused(), max_bytes));
            co_await mark_in_ledger(uid);
        }
        if (!fetched) co_return fail(fmt::format("fetching UID {}: {}", uid, fetched.error().message));
        const std::string* text = nullptr;
        for (const auto& r : fetched->untagged)
            if (imap_find(r.line, " FETCH ") != std::string::npos && imap_find(r.line, "BODY[]") != std::string::npos &&
                !r.literals.empty())
                text = &r.literals.back();
        if (text == nullptr) {
            add_note(report, fmt::format("UID {}: the server returned no body (deleted meanwhile?)", uid));
            continue;
        }
        if (text->size() > max_bytes) {
            ++report.items_failed;
            add_note(report, fmt::format("UID {}: {} bytes, more than max_message_bytes ({}); skipped", uid,
                                         text->size(), max_bytes));
            co_await settle(uid, true);
            continue;
        }
        // Counting and parsing a large mail take time: not on the loop's
        // threads, which every other poll shares.
        if (!co_await records::on_pool(deps.blocking, [text] { return mail_structure_within(*text); })) {
            ++report.items_failed;
            add_note(report, fmt::format("UID {}: more than {} parts, header fields and addresses; skipped", uid,
                                         kMaxMailStructure));
            co_await settle(uid, true);
            continue;
        }
        auto record =
            co_await records::on_pool(deps.blocking, [text, content] { return mail_to_record(*text, content); });
        if (!record) {
            ++report.items_failed;
            add_note(report, fmt::format("UID {}: not a parseable mail message; skipped", uid));
            co_await settle(uid, true);
            continue;
        }
        (*record)["_imap"] = imap_meta(source.id, mailbox, uidvalidity, uid);

        auto tally = co_await deps.deliver(std::move(*record));
        if (!tally) co_return fail(std::move(tally.error()));
        ++report.records;
        if (tally->retry > 0) {
            ++report.items_retry;
            add_note(report, fmt::format("UID {}: refused transiently ({}); stays unseen for the next poll", uid,
                                         tally->first_message.value_or("a node asked to retry")));
            continue;
        }
        if (tally->failed > 0) {
            ++report.items_failed;
            add_note(report, fmt::format("UID {}: rejected by the flow (see the dead letters)", uid));
        } else {
            ++report.items_done;
            add_note(report, fmt::format("UID {}: delivered", uid));
        }
        if (fault_point_hit(deps, uid)) co_return fail(fmt::format("stopped at the fault point after UID {}", uid));
        co_await settle(uid, false);
    }
    co_await reflag_seen(client, settled);
    co_return Result<void>{};
}

}  // namespace kelm::pipeline::imap_source
