// A small IMAP client over any connected Asio byte stream (plain TCP or
// TLS), asynchronous throughout: LOGIN, SELECT with its UIDVALIDITY, UID
// SEARCH, the size of one message, its text by BODY.PEEK[] (so the server
// leaves \Seen alone) with a byte cap, UID STORE and LOGOUT. Our own rather
// than libcurl's: libcurl does not hand over UIDVALIDITY and fetches with
// BODY[], which sets \Seen before the ledger is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::imap_source {

// One server response: its text with each literal replaced by "{}", and
// the literals in order. A "* SEARCH" response too long for one line comes
// as the line "* SEARCH" with its UIDs, in the server's order, beside it.
struct ImapResponse {
    std::string line;
    std::vector<std::string> literals;
    std::vector<std::uint32_t> search_uids;
};

// What a command's untagged responses and completion gave.
struct ImapReply {
    std::vector<ImapResponse> untagged;
    std::string completion;  // the tagged line after the tag
};

// A quoted string; fails for a carriage return or line feed.
Result<std::string> imap_quoted(std::string_view text);
// The number after `name` (in any case) + " " in a response line
// ("UIDVALIDITY", "UID", "RFC822.SIZE"), if any.
std::optional<std::uint64_t> imap_number_after(std::string_view line, std::string_view name);
// The UIDs of "* SEARCH ..." responses, without duplicates, ascending.
std::vector<std::uint32_t> imap_search_uids(const std::vector<ImapResponse>& untagged);
// Protocol words in any case, as servers may answer in lower or mixed case:
// whether `line` begins with `word`, and where `word` first occurs in it from
// `from` (npos when nowhere).
bool imap_starts_with(std::string_view line, std::string_view word);
std::size_t imap_find(std::string_view line, std::string_view word, std::size_t from = 0);

// The most UIDs one search may return (64 MiB of them).
inline constexpr std::size_t kMaxSearchUids = 16 * 1024 * 1024;

// Takes the UIDs out of the text after "* SEARCH", fed in pieces as it
// arrives, so that a number split between two pieces is read whole. A UID is
// a word of digits between spaces, 1 to 4294967295; any other word (a number
// out of range, "(MODSEQ", "123)") is skipped. Past `limit` UIDs it takes no
// more and reports the excess.
class ImapUidReader {
public:
    explicit ImapUidReader(std::size_t limit = kMaxSearchUids) : limit_(limit) {}

    // Both false once more than `limit` UIDs came.
    bool feed(std::string_view piece);
    bool finish();  // the end of the text: its last word

    std::size_t limit() const { return limit_; }
    // The UIDs in the order they came.
    std::vector<std::uint32_t> take() { return std::move(uids_); }

private:
    void end_word();

    std::vector<std::uint32_t> uids_;
    std::uint64_t value_ = 0;
    bool digits_ = false;  // the word so far is digits within range
    bool other_ = false;   // the word so far is not a UID
    bool over_ = false;
    std::size_t limit_;
};

template <class Stream>
class ImapClient {
public:
    static constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

    // `max_search_uids` bounds the UIDs one search may return.
    explicit ImapClient(Stream& stream, std::size_t max_search_uids = kMaxSearchUids)
        : stream_(stream), max_search_uids_(max_search_uids) {}

    // The greeting (or whatever first line the server sends).
    boost::asio::awaitable<Result<ImapResponse>> greeting() {
        held_ = {};
        return read_response(1 << 20);
    }

    // Sends `command` under a new tag and reads to the tagged completion.
    // Literals up to `literal_cap` bytes are read; a larger one fails the
    // command with "literal of N bytes is over the limit of CAP" and leaves
    // the connection unusable (nothing of it is read). The whole reply is
    // bounded too, or a server could answer with responses without end: past
    // `literal_cap` bytes of literals, or `kMaxLine` bytes of lines, in all,
    // the command fails the same way.
    boost::asio::awaitable<Result<ImapReply>> command(std::string_view command, std::size_t literal_cap = 1 << 20) {
        held_ = {};
        // Says only what this command's reply refused.
        literal_refused_.reset();
        const std::string tag = fmt::format("k{}", ++tags_);
        const std::string wire = fmt::format("{} {}\r\n", tag, command);
        try {
            co_await boost::asio::async_write(stream_, boost::asio::buffer(wire), boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            co_return fail(fmt::format("connection lost: {}", e.code().message()));
        }
        ImapReply reply;
        for (;;) {
            auto response = co_await read_response(literal_cap);
            if (!response) co_return fail(std::move(response.error()));
            if (response->line.starts_with(tag + " ")) {
                reply.completion = response->line.substr(tag.size() + 1);
                if (imap_starts_with(reply.completion, "OK")) co_return reply;
                const auto rest = [&](std::size_t word) {
                    return std::string(core::trim_unicode(std::string_view(reply.completion).substr(word)));
                };
                if (imap_starts_with(reply.completion, "NO"))
                    co_return fail(fmt::format("no response: {}", rest(2)));
                if (imap_starts_with(reply.completion, "BAD"))
                    co_return fail(fmt::format("bad response: {}", rest(3)));
                co_return fail(fmt::format("bad response: {}", reply.completion));
            }
            reply.untagged.push_back(std::move(*response));
        }
    }

    // The size of the literal that the last command refused for its cap, if
    // it did.
    std::optional<std::size_t> literal_refused() const { return literal_refused_; }

    // Whether the last failed read found the stream at its end: closed by the
    // peer, or a TLS stream cut without close_notify. Any other failure (a
    // reset, a line over the limit) is not an end.
    bool stream_ended() const { return stream_ended_; }

private:
    boost::asio::awaitable<Result<ImapResponse>> read_response(std::size_t literal_cap) {
        stream_ended_ = false;
        ImapResponse out;
        try {
            for (;;) {
                std::size_t n = 0;
                bool full = false;
                try {
                    n = co_await boost::asio::async_read_until(stream_, buffer_, "\r\n", boost::asio::use_awaitable);
                } catch (const boost::system::system_error& e) {
                    // Not found: the buffer is full and holds no line end.
                    if (e.code() != boost::asio::error::not_found) throw;
                    full = true;
                }
                if (full) {
                    // A big mailbox answers a search with millions of UIDs on one line.
                    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
                    if (out.line.empty() && out.literals.empty() && imap_starts_with(held, "* SEARCH")) {
                        // Only a reply's first search has the UID limit instead of the reply's line limit.
                        if (held_.searches++ > 0)
                            co_return fail(fmt::format("response lines longer than {} MiB in one reply",
                                                       kMaxLine / (1024 * 1024)));
                        co_return co_await read_long_search();
                    }
                    co_return fail(fmt::format("response line longer than {} MiB", kMaxLine / (1024 * 1024)));
                }
                std::string line(static_cast<const char*>(buffer_.data().data()), n - 2);
                buffer_.consume(n);
                // A reply's first search line is bounded by its UID limit,
                // whatever its length, so it does not count towards the
                // reply's; any further one does.
                const bool first_search = imap_starts_with(line, "* SEARCH") && held_.searches++ == 0;
                // Each line is held as a response of its own, however short:
                // its keeping counts, or a reply of empty lines would hold
                // forty times its bytes.
                if (!first_search) held_.lines += n + sizeof(ImapResponse);
                if (held_.lines > kMaxLine)
                    co_return fail(fmt::format("response lines longer than {} MiB in one reply",
                                               kMaxLine / (1024 * 1024)));
                // A line ending in {N} announces N bytes of literal data.
                std::optional<std::size_t> size;
                if (line.ends_with('}')) {
                    const auto open = line.rfind('{');
                    if (open != std::string::npos) {
                        std::size_t value = 0;
                        const std::string_view digits(line.data() + open + 1, line.size() - open - 2);
                        bool ok = !digits.empty() && digits.size() < 19;
                        for (const char c : digits) ok = ok && c >= '0' && c <= '9', value = value * 10 + (c - '0');
                        if (ok) {
                            size = value;
                            line.resize(open);
                        }
                    }
                }
                out.line += line;
                if (!size) co_return out;
                if (*size > literal_cap) {
                    literal_refused_ = *size;
                    co_return fail(fmt::format("literal of {} bytes is over the limit of {}", *size, literal_cap));
                }
                if (*size > literal_cap - held_.literals)
                    co_return fail(fmt::format("literals of more than {} bytes in one reply", literal_cap));
                held_.literals += *size;
                held_.lines += sizeof(std::string);
                if (held_.lines > kMaxLine)
                    co_return fail(
                        fmt::format("response lines longer than {} MiB in one reply", kMaxLine / (1024 * 1024)));
                std::string literal;
                const std::size_t buffered = std::min(*size, buffer_.size());
                literal.append(static_cast<const char*>(buffer_.data().data()), buffered);
                buffer_.consume(buffered);
                // Grown as its bytes come: what a server announces is not
                // taken before it is sent.
                while (literal.size() < *size) {
                    const std::size_t had = literal.size();
                    literal.resize(had + std::min<std::size_t>(*size - had, 1 << 20));
                    co_await boost::asio::async_read(stream_,
                                                     boost::asio::buffer(literal.data() + had, literal.size() - had),
                                                     boost::asio::use_awaitable);
                }
                out.literals.push_back(std::move(literal));
                out.line += "{}";
            }
        } catch (const boost::system::system_error& e) {
            stream_ended_ =
                e.code() == boost::asio::error::eof || e.code() == boost::asio::ssl::error::stream_truncated;
            co_return fail(fmt::format("connection lost: {}", e.code().message()));
        }
    }

    // The rest of a "* SEARCH" line that filled the buffer, read in pieces
    // into the same buffer up to its line end; what follows stays buffered.
    boost::asio::awaitable<Result<ImapResponse>> read_long_search() {
        ImapUidReader uids(max_search_uids_);
        std::size_t from = std::string_view("* SEARCH").size();
        for (;;) {
            const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            const std::size_t end = held.find("\r\n");
            // A carriage return last may begin the line end, so it waits for the next read.
            const std::size_t upto = end != std::string_view::npos ? end : held.size() - (held.ends_with('\r') ? 1 : 0);
            bool within = uids.feed(held.substr(from, upto - from));
            from = 0;
            if (within && end != std::string_view::npos) {
                buffer_.consume(end + 2);
                within = uids.finish();
                if (within) {
                    ImapResponse out;
                    out.line = "* SEARCH";
                    out.search_uids = uids.take();
                    co_return out;
                }
            }
            if (!within)
                co_return fail(fmt::format("search returned more than {} messages; narrow the source's search",
                                           uids.limit()));
            buffer_.consume(upto);
            const std::size_t n =
                co_await stream_.async_read_some(buffer_.prepare(64 * 1024), boost::asio::use_awaitable);
            buffer_.commit(n);
        }
    }

    Stream& stream_;
    std::size_t max_search_uids_;
    boost::asio::streambuf buffer_{kMaxLine};
    std::uint64_t tags_ = 0;
    std::optional<std::size_t> literal_refused_;
    bool stream_ended_ = false;
    // The bytes of the reply being read so far, to bound it as a whole.
    struct Held {
        std::size_t lines = 0;
        std::size_t literals = 0;
        std::size_t searches = 0;
    };
    Held held_;
};

}  // namespace kelm::pipeline::imap_source
