/*
 * Uploads a file for each record and passes the record on with the result added. `process` renders
 * the name and directory, builds the content, and then either notes a dry run or races `upload`
 * against a deadline. Uploads share one kept connection: `slot_lock_` lets a single coroutine open
 * it while the others wait, and `slot_mu_` guards the pointer itself. After an error or a timeout
 * the connection is dropped, so a later upload opens a new one. Failures carry a flag that decides
 * between a retry and a final failure.
 */
#include "nodes/sftp/sftp_node.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "nodes/sftp/records_file.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/remote_fs/open_store.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

using nlohmann::json;
using records::NodeOutcome;

// Counted in characters, so the preview may take more bytes than this.
constexpr std::size_t kPreviewChars = 2000;

// The explicit length of 5 keeps the NUL in the set of refused characters; built from the literal
// alone, the view would end before it. Dots are refused only as the whole name, so `a..b` passes.
bool plain_file_name(std::string_view name) {
    if (core::trim_unicode(name).empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\n\r\0", 5)) == std::string_view::npos;
}

// Compares whole segments between slashes: `a/../b` has the segment `..` and is refused, while
// `a/..b` passes. An empty or absolute directory passes too.
bool dir_ok(std::string_view dir) {
    if (dir.find('\0') != std::string_view::npos || dir.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Once `end` reaches the size, `start` becomes size + 1 and the loop ends. `<=` lets it look
    // at an empty last segment, as after a trailing slash.
    while (start <= dir.size()) {
        auto end = dir.find('/', start);
        if (end == std::string_view::npos) end = dir.size();
        if (dir.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The first characters of the content, invalid bytes replaced and secrets
// masked; masked before the cut, so a secret the cut runs through is found.
std::string preview_of(const std::string& content) {
    const std::string text = values::redact_with_values(core::utf8_lossy(content), {});
    std::size_t at = 0;
    for (std::size_t n = 0; n < kPreviewChars && at < text.size(); ++n) {
        const auto b = static_cast<unsigned char>(text[at]);
        // The lead byte tells the width of the character, 2 for 0xC3 or 3 for 0xE2, so the cut
        // never falls inside one. This relies on the invalid bytes having been replaced above.
        at += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    }
    return text.substr(0, std::min(at, text.size()));
}

}  // namespace

// Lives in `process` and reaches `upload` by reference, so it has to outlast that coroutine. The
// path here is the real one, not the masked one.
struct SftpNode::Upload {
    std::string dir;
    std::string path;
    std::string content;
};

// Judges by words found anywhere in the message, ignoring ASCII case: "Connection reset by peer"
// is worth a retry, "Permission denied" is not. Used for errors of making directories and writing;
// a failed opening brings its own flag.
bool sftp_error_is_transient(std::string_view text) {
    const std::string lower = core::ascii_lower(text);
    for (std::string_view word : {"timed out", "timeout", "connection", "closed", "reset", "eof", "broken pipe"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

SftpNode::SftpNode(SftpNodeSpec spec, RecordsFormat format, bool overwrite, SftpNodeShared shared)
    : spec_(std::move(spec)), format_(format), overwrite_(overwrite), shared_(std::move(shared)) {}

// Bounds the whole of `upload`: waiting for the slot, opening, and a possible second pass. A
// configured 60 gives 90.
std::uint64_t SftpNode::deadline_secs() const {
    return spec_.sftp.effective_timeout_secs() + 30;
}

// Only empties the slot. Uploads that still hold the shared pointer keep the store alive until
// they finish.
void SftpNode::drop_connection() const {
    std::lock_guard lock(slot_mu_);
    slot_.reset();
}

// The step is traced before the trace is moved into the outcome; the other way round the failure
// would be missing from it.
NodeOutcome SftpNode::failed(records::Frame frame, std::string message, bool retry) const {
    records::trace_node_step(frame, spec_.id, kind(), "out", model::TraceStatus::Fail, message);
    if (retry) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

// Returns nothing on success. A kept connection may have gone stale since its last use, so an
// error on a reused one earns a second pass; an error on one just opened is reported at once.
boost::asio::awaitable<std::optional<SftpNode::Failure>> SftpNode::upload(Upload& up) const {
    const remote_fs::StoreContext context{*shared_.env, shared_.data_dir, shared_.blocking};
    for (int pass = 0; pass < 2; ++pass) {
        std::shared_ptr<remote_fs::RemoteFs> store;
        bool reused = false;
        {
            // Records arriving while a connection opens wait for that one.
            auto permit = co_await slot_lock_.acquire();
            {
                // Held for the copy alone, in a block of its own, so that the mutex is never
                // locked across a `co_await`, after which the coroutine might resume on another
                // thread.
                std::lock_guard lock(slot_mu_);
                store = slot_;
            }
            // Noted before opening, because afterwards `store` is set either way.
            reused = store != nullptr;
            if (!store) {
                auto opened = co_await remote_fs::open_remote_fs(spec_.sftp, spec_.id, context);
                if (!opened)
                    co_return Failure{fmt::format("sftp node '{}': {}", spec_.id, opened.error().message),
                                      opened.error().transient};
                store = std::shared_ptr<remote_fs::RemoteFs>(std::move(*opened));
                std::lock_guard lock(slot_mu_);
                slot_ = store;
            }
        }
        std::string error;
        if (auto made = co_await store->make_dirs(up.dir); !made) {
            error = std::move(made.error().message);
        } else {
            auto wrote = co_await store->write_file(up.path, up.content, overwrite_);
            // An answer without `written` means the file was already there. The server replied
            // properly, so the connection is kept, and a retry would not help.
            if (wrote && wrote->written) co_return std::nullopt;
            if (wrote)
                co_return Failure{fmt::format("sftp node '{}': {} already exists on the server (set on_exists: "
                                              "\"overwrite\" to replace it)",
                                              spec_.id, wrote->path),
                                  false};
            error = std::move(wrote.error().message);
        }
        // Done for any error of the two calls, not just those that look like a lost connection.
        drop_connection();
        // The second pass may again find a connection, opened by another record meanwhile; testing
        // `pass` keeps that from leading to a third.
        if (pass == 0 && reused) continue;
        const bool transient = sftp_error_is_transient(error);
        co_return Failure{fmt::format("sftp node '{}': uploading {}: {}", spec_.id, up.path, error), transient};
    }
    co_return std::nullopt;
}

boost::asio::awaitable<NodeOutcome> SftpNode::process(records::Frame frame, records::StepContext& ctx) const {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    const node_env::HttpEnv& env = *shared_.env;
    // Gathers the texts that may refer to secrets and loads those first, since the rendering below
    // is not awaited.
    std::vector<std::string> texts{spec_.dir, spec_.filename};
    for (auto text : spec_.sftp.ref_values()) texts.emplace_back(text);
    co_await node_env::prefetch_secrets(env, texts);

    // Refers into the frame, so its last read, the `is_object` test near the end, comes before the
    // frame is moved on.
    const json& record = frame.value.get();
    const std::string label = fmt::format("sftp node '{}'", spec_.id);
    auto name = conn::render_conn_value(spec_.filename, record, conn::RenderMode::Header, env);
    if (!name) co_return failed(std::move(frame), fmt::format("{}: {}", label, name.error().message), false);
    // Checked after rendering, because values from the record can bring slashes into the name.
    if (!plain_file_name(*name))
        co_return failed(
            std::move(frame),
            fmt::format("{}: file name '{}' must be a plain, non-empty file name (no '/', '\\' or '..')", label, *name),
            false);
    auto dir = conn::render_conn_value(spec_.dir, record, conn::RenderMode::Header, env);
    if (!dir) co_return failed(std::move(frame), fmt::format("{}: {}", label, dir.error().message), false);
    if (!dir_ok(*dir))
        co_return failed(std::move(frame), fmt::format("{}: dir '{}' must not contain '..'", label, *dir), false);
    // Built before the dry run branches off, so a dry run reports format errors as well.
    auto file = write_records_file(spec_, format_, record);
    if (!file) co_return failed(std::move(frame), fmt::format("{}: {}", label, file.error().message), false);
    Upload up{*dir, remote_fs::join_remote_path(*dir, *name), std::move(file->content)};

    // What is shown never carries a registered secret; what is sent does.
    const std::string shown_path = values::redact_with_values(up.path, {});
    json result{
        {"path", shown_path}, {"bytes", up.content.size()}, {"rows", file->rows}, {"mock", spec_.sftp.uses_mock()}};

    // With a recorder nothing is sent, and the frame goes on without `sftp_result`; the result is
    // found in the recorded effect instead.
    if (ctx.recorder != nullptr) {
        ctx.recorder->record_sink_effect(
            spec_.id, "sftp",
            json{{"host", spec_.sftp.uses_mock() ? std::string("(mock)") : spec_.sftp.host},
                 {"result", result},
                 {"preview", preview_of(up.content)}});
        records::trace_node_step(
            frame, spec_.id, kind(), "out", model::TraceStatus::Ok,
            fmt::format("dry run: would upload {} (not sent; frame passed through unchanged)", shown_path));
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }

    asio::steady_timer deadline(co_await asio::this_coro::executor);
    const auto secs = deadline_secs();
    deadline.expires_after(std::chrono::seconds(secs));
    boost::system::error_code ec;
    // The first to finish cancels the other, and the index follows the operands: 0 for the upload,
    // 1 for the timer. `redirect_error` stores the timer's cancellation in `ec` instead of
    // throwing it.
    auto raced = co_await (upload(up) || deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (raced.index() == 1) {
        // The cancelled upload may have stopped halfway through an exchange, so the next record
        // must not pick up this connection.
        drop_connection();
        co_return failed(std::move(frame), fmt::format("{}: timed out after {}s", label, secs), true);
    }
    // The message holds the real path and the server's own words, so it is masked here, before it
    // reaches the trace.
    if (auto& failure = std::get<0>(raced))
        co_return failed(std::move(frame), values::redact_with_values(failure->message, {}), failure->retry);
    const auto bytes = up.content.size();
    // A record that is not an object has no place for the member and passes on as it came.
    if (record.is_object()) frame.value.edit()["sftp_result"] = std::move(result);
    records::trace_node_step(frame, spec_.id, kind(), "out", model::TraceStatus::Ok,
                             fmt::format("uploaded {} ({} bytes, {} row(s))", shown_path, bytes, file->rows));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::sftp
