#include "printer/worker/printer_worker.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/module_logger.hpp"

namespace kelm::printer::worker {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::shared_ptr<spdlog::logger> worker_log() {
    static const auto log = core::module_logger("kelm_loom::printer::worker");
    return log;
}

PrinterError stopped() {
    return PrinterError{PrinterErrorKind::unavailable, "printer worker stopped"};
}

bool link_failure(const PrinterError& e) {
    return e.kind == PrinterErrorKind::transport || e.kind == PrinterErrorKind::timeout;
}

using AnswerChannel = asio::experimental::concurrent_channel<void(error_code, PrinterResult<WorkerAnswer>)>;

// The one-shot answer slot: filled once, or closed unfilled when dropped so
// the caller learns the worker went away.
class AnswerSlot {
public:
    explicit AnswerSlot(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSlot(AnswerSlot&& other) noexcept : channel_(std::move(other.channel_)) {}
    AnswerSlot& operator=(AnswerSlot&&) = delete;
    ~AnswerSlot() {
        if (channel_) channel_->close();
    }
    void fill(PrinterResult<WorkerAnswer> answer) {
        // Room for one: never blocks; a caller that has gone drops it.
        (void)channel_->try_send(error_code{}, std::move(answer));
        channel_.reset();
    }

private:
    std::shared_ptr<AnswerChannel> channel_;
};

// Where a request stands, between its caller's deadline and the worker. A
// job its caller gave up on before its bytes went out (queued, or while the
// worker connected) is never sent: the caller was told "timeout" and may
// send it again, which must not print twice. Once it is printing, the
// caller is told it may have printed.
enum class ItemState : int { queued, taken, printing, abandoned };
using SharedItemState = std::shared_ptr<std::atomic<ItemState>>;

bool move_state(std::atomic<ItemState>& state, ItemState from, ItemState to) {
    return state.compare_exchange_strong(from, to);
}

struct QueueItem {
    WorkerRequest request;
    std::shared_ptr<AnswerSlot> slot;  // shared only because channel payloads must be copyable
    SharedItemState state;
};

// None: the last sender is gone, stop after what came before.
using RequestChannel = asio::experimental::concurrent_channel<void(error_code, std::optional<QueueItem>)>;

asio::awaitable<void> send_stop(std::shared_ptr<RequestChannel> channel) {
    error_code ec;
    std::optional<QueueItem> stop;
    co_await channel->async_send(error_code{}, std::move(stop), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

class WorkerQueue {
public:
    WorkerQueue(std::shared_ptr<RequestChannel> channel, asio::any_io_executor executor)
        : channel_(std::move(channel)), executor_(std::move(executor)) {}
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;
    ~WorkerQueue() {
        // The stop mark queues behind every request already sent, so those
        // are still served; it may have to wait for room like any sender.
        asio::co_spawn(executor_, send_stop(channel_), asio::detached);
    }
    RequestChannel& channel() { return *channel_; }

private:
    std::shared_ptr<RequestChannel> channel_;
    asio::any_io_executor executor_;
};

std::string peer_address(const TransportConfig& transport) {
    if (const auto* tcp = std::get_if<TcpTransport>(&transport)) return fmt::format("{}:{}", tcp->host, tcp->port);
    return std::get<SerialTransport>(transport).path;
}

nlohmann::json status_fault(const nlohmann::json& s) {
    if (!s.is_object()) return nullptr;
    auto member = [&s](const char* key) -> const nlohmann::json* {
        auto it = s.find(key);
        return it == s.end() ? nullptr : &*it;
    };
    if (const auto* p = member("problems"); p && p->is_array() && !p->empty()) {
        std::string out;
        for (const auto& e : *p) {
            if (!e.is_string()) continue;
            if (!out.empty()) out += ", ";
            out += e.get<std::string>();
        }
        return out;
    }
    if (const auto* f = member("fault_free"); f && f->is_boolean() && !f->get<bool>()) {
        const auto* faults = member("faults");
        std::string text = "printer reports faults ";
        if (faults && faults->is_string()) text += faults->get<std::string>();
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    if (const auto* j = member("jet_state"); j && j->is_string() && j->get<std::string>() != "running")
        return "jet " + j->get<std::string>();
    if (const auto* c = member("error_code");
        c && (c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)) &&
        c->get<std::int64_t>() != 0) {
        const auto* state = member("error_state");
        return state && state->is_string() ? state->get<std::string>() : std::string("error");
    }
    if (const auto* r = member("ready"); r && r->is_boolean() && !r->get<bool>()) {
        for (const char* key : {"status_text", "state"})
            if (const auto* t = member(key); t && t->is_string() && !t->get<std::string>().empty()) return *t;
        return "not ready";
    }
    return nullptr;
}

namespace {

class Worker {
public:
    Worker(WorkerOptions settings, std::shared_ptr<RequestChannel> channel)
        : s_(std::move(settings)), channel_(std::move(channel)) {}

    asio::awaitable<void> run() {
        pipeline::node_env::SemaphorePermit turn;
        if (s_.turn) turn = co_await s_.turn->acquire();
        for (;;) {
            error_code ec;
            auto item = co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !item) break;
            if (!move_state(*item->state, ItemState::queued, ItemState::taken)) continue;
            auto answer = co_await handle(item->request, *item->state);
            item->slot->fill(std::move(answer));
        }
        channel_->close();
        drop_link();
    }

private:
    asio::awaitable<PrinterResult<WorkerAnswer>> handle(WorkerRequest& request, std::atomic<ItemState>& state) {
        auto* job = std::get_if<JobPlan>(&request);
        if (job != nullptr) {
            fill_remembered(*job);
            if (auto ok = s_.driver->check_job(*job); !ok) co_return std::unexpected(std::move(ok.error()));
        }
        const bool was_open = link_.has_value();
        bool job_bytes_started = false;
        bool withdrawn = false;
        auto answer = co_await serve(request, job_bytes_started, state, withdrawn);
        // Given up by its caller before anything of it went out: the link is
        // sound and stays for the next job.
        if (withdrawn) co_return answer;
        if (!answer && link_failure(answer.error())) {
            drop_link();
            // A retry is safe only before the job's own bytes went out: after
            // them the printer may have printed.
            if (was_open && !job_bytes_started) {
                worker_log()->debug("printer {} ({}): {}; retrying once on a fresh connection",
                                    peer_address(s_.transport), s_.driver->name(), answer.error().text());
                answer = co_await serve(request, job_bytes_started, state, withdrawn);
                if (withdrawn) co_return answer;
                if (!answer && link_failure(answer.error())) drop_link();
            }
            if (!answer && link_failure(answer.error()) && job_bytes_started)
                answer = std::unexpected(PrinterError{
                    PrinterErrorKind::rejected,
                    fmt::format("job written but not confirmed ({}); it may have printed and is not sent again",
                                answer.error().text())});
        }
        if (answer && job != nullptr && s_.driver->resends_all_fields() && !job->fields.empty())
            remembered_ = job->fields;
        co_return answer;
    }

    void fill_remembered(JobPlan& job) const {
        if (!s_.driver->resends_all_fields() || job.fields.empty()) return;
        for (const auto& pair : remembered_) {
            const bool present =
                std::ranges::any_of(job.fields, [&pair](const auto& f) { return f.first == pair.first; });
            if (!present) job.fields.push_back(pair);
        }
        std::ranges::stable_sort(job.fields, {}, &std::pair<std::string, std::string>::first);
    }

    asio::awaitable<PrinterResult<WorkerAnswer>> serve(WorkerRequest& request, bool& job_bytes_started,
                                                       std::atomic<ItemState>& state, bool& withdrawn) {
        const bool fresh = !link_.has_value();
        if (fresh) {
            auto opened = co_await link::PrinterLink::open(s_.transport, s_.connect_timeout, s_.io_timeout);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            if (auto ok = co_await s_.driver->on_connect(*opened); !ok)
                co_return std::unexpected(std::move(ok.error()));
            link_.emplace(std::move(*opened));
            s_.connected->store(true);
        }
        const auto drained = co_await link_->drain();
        if (!fresh && (drained == link::DrainEnd::peer_closed || drained == link::DrainEnd::read_failed)) {
            // A write to a closed peer usually succeeds, so a stale idle link
            // must be caught here, before any byte of the request.
            co_return std::unexpected(
                PrinterError{PrinterErrorKind::transport,
                             fmt::format("{}: connection closed while idle", peer_address(s_.transport))});
        }
        if (std::holds_alternative<StatusRequest>(request)) {
            auto status = co_await s_.driver->status(*link_);
            if (!status) co_return std::unexpected(std::move(status.error()));
            if (status->is_object()) (*status)["fault"] = status_fault(*status);
            co_return WorkerAnswer{StatusAnswer{std::move(*status)}};
        }
        // The caller may have given up while the link opened: then nothing
        // of the job goes out.
        if (!move_state(state, ItemState::taken, ItemState::printing) && state.load() != ItemState::printing) {
            withdrawn = true;
            co_return std::unexpected(PrinterError{PrinterErrorKind::timeout, "the caller stopped waiting"});
        }
        driver::PrintProgress progress;
        auto steps = co_await s_.driver->print(*link_, std::get<JobPlan>(request), progress);
        job_bytes_started = job_bytes_started || progress.job_bytes_started;
        if (!steps) co_return std::unexpected(std::move(steps.error()));
        co_return WorkerAnswer{JobAnswer{std::move(*steps)}};
    }

    void drop_link() {
        link_.reset();
        s_.connected->store(false);
    }

    WorkerOptions s_;
    std::shared_ptr<RequestChannel> channel_;
    std::optional<link::PrinterLink> link_;
    std::vector<std::pair<std::string, std::string>> remembered_;
};

asio::awaitable<void> run_worker(std::shared_ptr<Worker> worker) {
    co_await worker->run();
}

}  // namespace

WorkerSender start_worker(const asio::any_io_executor& executor, WorkerOptions settings) {
    // The worker's link races its operations against timers: the loser is
    // cancelled from the winner's completion, which must run where the loser
    // does. On a runtime of several threads that takes a strand.
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto channel = std::make_shared<RequestChannel>(strand, kQueueCapacity);
    auto worker = std::make_shared<Worker>(std::move(settings), channel);
    asio::co_spawn(strand, run_worker(worker), asio::detached);
    return std::make_shared<WorkerQueue>(channel, strand);
}

asio::awaitable<PrinterResult<WorkerAnswer>> call(WorkerSender sender, WorkerRequest request,
                                                  std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto answer_channel = std::make_shared<AnswerChannel>(executor, 1);
    auto slot = std::make_shared<AnswerSlot>(answer_channel);
    auto state = std::make_shared<std::atomic<ItemState>>(ItemState::queued);
    const bool is_job = std::holds_alternative<JobPlan>(request);
    RequestChannel& queue = sender->channel();

    // None: a wait ended without an answer (queue closed, slot dropped or the wait cancelled).
    auto exchange = [&]() -> asio::awaitable<std::optional<PrinterResult<WorkerAnswer>>> {
        error_code ec;
        // Named, not a temporary inside the co_await expression: the payload
        // holds the slot, whose count must stay exact.
        std::optional<QueueItem> item(QueueItem{std::move(request), slot, state});
        co_await queue.async_send(error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
        // The worker holds the slot now; ours must not close it.
        slot.reset();
        if (ec) co_return std::nullopt;
        auto got = co_await answer_channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return got;
    };
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (exchange() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        // Printing already: a caller told "timeout" would send it again.
        const bool withdrawn = move_state(*state, ItemState::queued, ItemState::abandoned) ||
                               move_state(*state, ItemState::taken, ItemState::abandoned);
        if (!withdrawn && is_job)
            co_return std::unexpected(
                PrinterError{PrinterErrorKind::rejected,
                             fmt::format("printer did not finish within {}ms while serving the job; it may have "
                                         "printed and is not sent again",
                                         deadline.count())});
        co_return std::unexpected(
            PrinterError{PrinterErrorKind::timeout,
                         fmt::format("printer did not finish within {}ms (queued behind other jobs or not answering)",
                                     deadline.count())});
    }
    if (auto& answer = std::get<0>(outcome)) co_return std::move(*answer);
    // A caller that stopped waiting is not told the worker stopped: it gets
    // its cancellation like any cut-short wait. A job not on its way yet is
    // withdrawn first, as after a timeout: told it did not finish, the
    // caller may send it again, and it would print unrecorded meanwhile.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        (void)(move_state(*state, ItemState::queued, ItemState::abandoned) ||
               move_state(*state, ItemState::taken, ItemState::abandoned));
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::unexpected(stopped());
}

}  // namespace kelm::printer::worker
