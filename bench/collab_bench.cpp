// Edits through the collaboration room: 8 editors on real WebSocket clients
// (Beast), each on its own thread, joined to one room behind the service's
// HTTP server and its editor socket session (2 server threads), each sending
// random op batches (1-8 ops: sets, adds and deletes of nodes) closed-loop:
// one batch in flight per editor, the next sent once the room's "ops"
// broadcast carrying the editor's own batch came back. The room here is
// in memory and is reached without the router's sign-in (nothing else the
// socket does is left out).
//
// Per run: ops/s applied (the ops of every editor's own echoes over the wall
// time) and p50/p99 from writing a batch to reading its echo. Beside them,
// the ceiling: the same 8 clients sending the same batch texts to a bare
// Beast echo server on as many threads, each waiting for its own text back,
// and the ratio room/ceiling. The echo server relays nothing to the other
// clients, so the ratio also carries the room's fan-out to 8 readers.
//
//   kelm_bench_collab [--batches N]   (batches per editor, 2000 by default)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "api/routes/collab.hpp"
#include "collab/draft_store.hpp"
#include "collab/room.hpp"
#include "http/http_server.hpp"
#include "flow/model/flow_doc.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<tcp::socket>;

constexpr int kEditors = 8;
constexpr int kServerThreads = 2;
constexpr int kSharedNodes = 64;

// The live flow the draft starts from: one tab of filters every editor sets.
std::string live_flow_text() {
    json nodes = json::array();
    for (int i = 0; i < kSharedNodes; ++i)
        nodes.push_back({{"id", "n" + std::to_string(i)}, {"type", "filter"}, {"flow", "main"}, {"when", "true"}});
    return json{
        {"flows", json::array({{{"id", "main"}, {"name", "Main"}}})}, {"nodes", nodes}, {"edges", json::array()}}
        .dump();
}

struct Batch {
    std::string text;
    std::size_t ops = 0;
};

// An editor's batches, fixed before either run so both send the same texts:
// 70% sets of a shared node, 20% adds of the editor's own node, 10% deletes
// of one it added (a set when it has none).
std::vector<Batch> batches_of(int editor, int count) {
    std::mt19937 rng(static_cast<unsigned>(1000 + editor));
    std::uniform_int_distribution<int> size(1, 8), pct(0, 99), shared(0, kSharedNodes - 1), value(0, 1 << 20);
    std::vector<std::string> own;
    int added = 0;
    std::vector<Batch> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int b = 0; b < count; ++b) {
        json entries = json::array();
        const int n = size(rng);
        for (int k = 0; k < n; ++k) {
            const int roll = pct(rng);
            json op;
            if (roll < 20) {
                own.push_back("e" + std::to_string(editor) + "_" + std::to_string(added++));
                op = {{"t", "node_add"}, {"node", {{"id", own.back()}, {"type", "filter"}, {"flow", "main"}}}};
            } else if (roll < 30 && !own.empty()) {
                op = {{"t", "node_del"}, {"id", own.back()}};
                own.pop_back();
            } else {
                op = {{"t", "node_set"},
                      {"id", "n" + std::to_string(shared(rng))},
                      {"set", {{"when", "x > " + std::to_string(value(rng))}}}};
            }
            entries.push_back({{"cid", std::to_string(editor) + "-" + std::to_string(b) + "-" + std::to_string(k)},
                               {"op", std::move(op)}});
        }
        out.push_back({json{{"type", "ops"}, {"ops", std::move(entries)}}.dump(), static_cast<std::size_t>(n)});
    }
    return out;
}

struct Figures {
    double ops_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    std::size_t ops = 0;
    std::size_t resyncs = 0;
};

double percentile(std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// What one editor thread brings back.
struct EditorRun {
    std::vector<double> latencies_us;
    std::size_t ops = 0;
    std::size_t resyncs = 0;
};

std::string read_text(Socket& ws, beast::flat_buffer& buffer) {
    buffer.clear();
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

// Runs `kEditors` client threads against `port`: each connects, runs `greet`
// (which gives what `wait_echo` needs), waits for every other editor, then
// sends its batches closed-loop.
template <class Greet, class WaitEcho>
Figures drive(std::uint16_t port, const std::string& path, const std::vector<std::vector<Batch>>& batches, Greet greet,
              WaitEcho wait_echo) {
    std::vector<EditorRun> runs(kEditors);
    std::latch ready(kEditors + 1), go(1);
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int e = 0; e < kEditors; ++e) {
        threads.emplace_back([&, e] {
            asio::io_context io;
            Socket ws(io);
            ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws.next_layer().set_option(tcp::no_delay(true));
            ws.handshake("127.0.0.1:" + std::to_string(port), path);
            ws.text(true);
            beast::flat_buffer buffer;
            const auto me = greet(ws, buffer);
            ready.count_down();
            go.wait();
            auto& run = runs[static_cast<std::size_t>(e)];
            run.latencies_us.reserve(batches[static_cast<std::size_t>(e)].size());
            for (const auto& batch : batches[static_cast<std::size_t>(e)]) {
                const auto sent = Clock::now();
                ws.write(asio::buffer(batch.text));
                run.ops += wait_echo(ws, buffer, me, batch, run);
                run.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            boost::system::error_code ignored;
            ws.close(websocket::close_code::normal, ignored);
        });
    }
    ready.arrive_and_wait();
    start = Clock::now();
    go.count_down();
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Figures f;
    std::vector<double> all;
    for (auto& run : runs) {
        all.insert(all.end(), run.latencies_us.begin(), run.latencies_us.end());
        f.ops += run.ops;
        f.resyncs += run.resyncs;
    }
    std::sort(all.begin(), all.end());
    f.ops_per_second = static_cast<double>(f.ops) / seconds;
    f.p50_us = percentile(all, 0.50);
    f.p99_us = percentile(all, 0.99);
    return f;
}

// The editors' socket behind the real HTTP server, without the router: every
// request is upgraded to an editor session on the one room.
class CollabOnly : public kelm::http::Service {
public:
    CollabOnly(asio::any_io_executor runtime, std::shared_ptr<kelm::collab::CollabRoom> room)
        : runtime_(std::move(runtime)), room_(std::move(room)) {}
    void on_head(kelm::http::Request&, std::function<void(kelm::http::HeadDecision)> done) override {
        done(kelm::http::HeadDecision{});
    }
    void handle(kelm::http::Request&, std::function<void(kelm::http::Reply)> done) override {
        kelm::api::routes::CollabPeerParams params;
        params.name = "editor-" + std::to_string(++joined_);
        params.role = kelm::iam::Role::Editor;
        done(kelm::http::WebSocketUpgrade{{}, kelm::api::routes::CollabApi::session(runtime_, room_, params)});
    }

private:
    asio::any_io_executor runtime_;
    std::shared_ptr<kelm::collab::CollabRoom> room_;
    std::atomic<int> joined_{0};
};

Figures room_run(const std::vector<std::vector<Batch>>& batches) {
    auto live = kelm::pipeline::model::FlowDoc::from_json_text(live_flow_text());
    if (!live) {
        std::fprintf(stderr, "live flow: %s\n", live.error().message.c_str());
        std::exit(1);
    }
    auto room = kelm::collab::DraftStore::load(std::nullopt, *live, 1);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto bound = kelm::http::HttpServer::bind(io, "127.0.0.1:0", std::make_shared<CollabOnly>(io.get_executor(), room));
    if (!bound) {
        std::fprintf(stderr, "bind: %s\n", bound.error().message.c_str());
        std::exit(1);
    }
    auto server = std::move(*bound);
    server->start();
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&io] { io.run(); });

    auto greet = [](Socket& ws, beast::flat_buffer& buffer) {
        ws.write(asio::buffer(std::string(R"({"type":"hello"})")));
        const json welcome = json::parse(read_text(ws, buffer));
        if (welcome.at("type") != "welcome") std::abort();
        return welcome.at("client").get<std::uint64_t>();
    };
    // Reads until the "ops" broadcast of this editor's batch: the others'
    // batches, joins, acks and author lists pass by. A reader that fell
    // behind the room's channel gets a "state" in place of what it lost,
    // its echo among it.
    auto wait_echo = [](Socket& ws, beast::flat_buffer& buffer, std::uint64_t me, const Batch&,
                        EditorRun& run) -> std::size_t {
        while (true) {
            const json message = json::parse(read_text(ws, buffer));
            const auto& type = message.at("type");
            if (type == "ops" && message.at("client") == me) return message.at("ops").size();
            if (type == "state") {
                ++run.resyncs;
                return 0;
            }
            if (type == "error") {
                std::fprintf(stderr, "room: %s\n", message.dump().c_str());
                std::abort();
            }
        }
    };
    const Figures f = drive(server->port(), "/api/ws/collab", batches, greet, wait_echo);
    server->shutdown();
    server->wait(std::chrono::seconds(2));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return f;
}

asio::awaitable<void> echo(tcp::socket socket) {
    try {
        Socket ws(std::move(socket));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buffer;
        while (true) {
            buffer.clear();
            co_await ws.async_read(buffer, asio::use_awaitable);
            ws.text(ws.got_text());
            co_await ws.async_write(buffer.data(), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        // The client closed.
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    while (true) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(socket.get_executor(), echo(std::move(socket)), asio::detached);
    }
}

Figures echo_run(const std::vector<std::vector<Batch>>& batches) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&io] { io.run(); });

    auto greet = [](Socket&, beast::flat_buffer&) { return 0; };
    auto wait_echo = [](Socket& ws, beast::flat_buffer& buffer, int, const Batch& batch, EditorRun&) -> std::size_t {
        if (read_text(ws, buffer).size() != batch.text.size()) std::abort();
        return batch.ops;
    };
    const Figures f = drive(acceptor.local_endpoint().port(), "/", batches, greet, wait_echo);
    io.stop();
    for (auto& t : threads) t.join();
    return f;
}

void print_row(const char* name, double room, double ceiling, const char* format) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, room);
    std::snprintf(b, sizeof b, format, ceiling);
    std::printf("%-22s %14s %14s %9.3f\n", name, a, b, ceiling > 0 ? room / ceiling : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int per_editor = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc) {
            per_editor = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: kelm_bench_collab [--batches N]\n");
            return 2;
        }
    }
    std::vector<std::vector<Batch>> batches;
    std::size_t offered = 0;
    for (int e = 0; e < kEditors; ++e) {
        batches.push_back(batches_of(e, per_editor));
        for (const auto& b : batches.back()) offered += b.ops;
    }
    std::printf("%d editors x %d batches (%zu ops); server on %d threads\n", kEditors, per_editor, offered,
                kServerThreads);

    const Figures room = room_run(batches);
    const Figures ceiling = echo_run(batches);

    std::printf("%-22s %14s %14s %9s\n", "", "room", "echo ceiling", "ratio");
    print_row("ops/s applied", room.ops_per_second, ceiling.ops_per_second, "%.0f");
    print_row("p50 send->echo (us)", room.p50_us, ceiling.p50_us, "%.1f");
    print_row("p99 send->echo (us)", room.p99_us, ceiling.p99_us, "%.1f");
    std::printf("ops applied %zu of %zu sent; %zu resyncs\n", room.ops, offered, room.resyncs);
    return 0;
}
