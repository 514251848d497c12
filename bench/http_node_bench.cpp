// The http node against a loopback server at http_concurrency 8: calls per
// second with the p50 and p99 of one call, beside a bare libcurl multi loop
// keeping 8 of the same GETs in flight (the ceiling the node's permits,
// threads and rendering are measured against), and the cost of
// authenticating one request from a token already in the cache.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/record_read.hpp"
#include "net/http_client.hpp"
#include "nodes/http_auth/apply_auth.hpp"
#include "nodes/http/http_node.hpp"

namespace {

namespace asio = boost::asio;
using kelm::pipeline::nodes::http::HttpNode;
using kelm::pipeline::nodes::http::HttpNodeSpec;

// Sizes the server's threads, the node's permits, the coroutines and the curl slots alike.
// Changing it in one place keeps both benchmarks at the same load.
constexpr int kConcurrency = 8;
// Calls per iteration, shared by all workers rather than made by each of them.
constexpr int kCalls = 2000;

// Answers every connection with one small JSON reply, from 8 threads that
// accept on the same socket.
class BenchServer {
public:
    BenchServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Zero-initialising leaves the port at 0, which asks the kernel for a free one.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The port the kernel chose is known only after the bind, so it is read back here for
        // url().
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 256);
        // Threads start last, because accept fails on a socket that is not listening yet and
        // serve() returns on the first failure.
        for (int i = 0; i < kConcurrency; ++i) threads_.emplace_back([this] { serve(); });
    }
    // The flag is set before the shutdown, which on Linux wakes threads blocked in accept with an
    // error. The joins must finish before threads_ is destroyed, since destroying a joinable
    // std::thread ends the process.
    ~BenchServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        for (auto& t : threads_) t.join();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    void serve() {
        char buf[4096];
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string in;
            // One recv may bring only part of the request, and the blank line may be split between
            // two, so the search runs over everything gathered so far.
            while (in.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            // The one server plays both the token endpoint and the API. The token's lifetime of
            // 3600 seconds keeps it valid across the measured loop.
            const bool token = in.starts_with("POST /token");
            const std::string body = token ? R"({"access_token":"bench-token","expires_in":3600})" : R"({"ok":true})";
            // Closing after each reply frees the thread for the next accept, and means every call
            // pays for a new connection, in the node's run and in the curl run alike.
            const std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the server threads read it.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The settings the node and the authentication run under. The allowlist has to hold the host that
// url() produces, and env_names the variable that the token benchmark's secret refers to.
std::shared_ptr<kelm::pipeline::node_env::HttpEnv> bench_env() {
    auto env = std::make_shared<kelm::pipeline::node_env::HttpEnv>();
    auto options = kelm::net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    env->client = *kelm::net::HttpClient::build(options);
    env->host_allowlist = {"127.0.0.1"};
    env->env_names = {"KELM_BENCH_SECRET"};
    env->max_response_bytes = 1 << 20;
    env->timeout = std::chrono::seconds(10);
    // As many permits as there are workers, so a worker need not wait for another's permit.
    env->slots = kelm::pipeline::node_env::AsyncSemaphore(kConcurrency);
    return env;
}

// Takes a copy so that sorting leaves the caller's samples alone. The rank is rounded down without
// interpolation: with 6,000 samples, p = 0.99 gives 0.99 * 5999 = 5939.01, so index 5939. The
// empty check keeps size() - 1 from wrapping.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_HttpNodeCalls(benchmark::State& state) {
    BenchServer server;
    const auto spec = kelm::core::read_json_value<HttpNodeSpec>(
        nlohmann::json{{"id", "bench"}, {"url", server.url("/orders/${id}")}, {"merge", "merge"}});
    const HttpNode node(*spec->check(), kelm::pipeline::nodes::http::http_node_shared(bench_env()));
    std::vector<double> latencies_us;
    double seconds = 0;
    for (auto _ : state) {
        // A context that has run out of work stays stopped, so each iteration makes a new one.
        asio::io_context io;
        // Workers claim call numbers from this counter instead of taking fixed shares, so one slow
        // call does not leave the others idle at the end.
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        // Each coroutine appends to its own vector, which needs no lock; they are merged after the
        // run.
        std::vector<std::vector<double>> per_worker(kConcurrency);
        const auto started = std::chrono::steady_clock::now();
        // The worker number is captured by value because the loop changes it. The rest is captured
        // by reference, which holds because io.run() below returns only once all the coroutines
        // are done.
        for (int w = 0; w < kConcurrency; ++w)
            asio::co_spawn(
                io,
                [&, w]() -> asio::awaitable<void> {
                    kelm::pipeline::records::StepContext ctx;
                    for (int i = next++; i < kCalls; i = next++) {
                        // The clock starts before the frame is built, so making the record counts
                        // towards the call.
                        const auto t0 = std::chrono::steady_clock::now();
                        auto frame = kelm::pipeline::records::Frame::make(nlohmann::json{{"id", i}}, "bench", "m1");
                        auto outcome = co_await node.process(std::move(frame), ctx);
                        // Any outcome other than Continue counts as a failed call and errors the
                        // benchmark after the run.
                        if (!std::holds_alternative<kelm::pipeline::records::outcome::Continue>(outcome)) ++failed;
                        per_worker[w].push_back(
                            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                    }
                },
                asio::detached);
        io.run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (auto& v : per_worker) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
        if (failed > 0) state.SkipWithError("a call failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    // Uses the time summed around io.run(), which leaves out merging the samples.
    state.counters["calls_per_second"] = static_cast<double>(state.iterations()) * kCalls / seconds;
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

// The same GETs through libcurl's multi interface, 8 in flight.
void BM_CurlMultiCalls(benchmark::State& state) {
    BenchServer server;
    const std::string url = server.url("/orders/1");
    kelm::net::ensure_tls_provider();
    double seconds = 0;
    std::vector<double> latencies_us;
    for (auto _ : state) {
        CURLM* multi = curl_multi_init();
        struct Slot {
            CURL* easy = nullptr;
            std::string body;
            std::chrono::steady_clock::time_point started;
        };
        // Sized once and not resized: libcurl keeps raw pointers to each slot and its body, and a
        // reallocation would leave them dangling.
        std::vector<Slot> slots(kConcurrency);
        int started_calls = 0;
        // The plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning anything but the full byte count would make libcurl
        // abort the transfer.
        const auto write = +[](char* data, std::size_t size, std::size_t count, void* user) {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        };
        const auto start = [&](Slot& slot) {
            slot.body.clear();
            slot.easy = curl_easy_init();
            curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, write);
            curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
            // Lets the completion loop get from a finished handle back to its slot.
            curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
            slot.started = std::chrono::steady_clock::now();
            curl_multi_add_handle(multi, slot.easy);
            ++started_calls;
        };
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& slot : slots) start(slot);
        int running = kConcurrency;
        // Keeps going while a transfer is in flight or calls remain to be started.
        // curl_multi_perform overwrites the running count on each pass.
        while (running > 0 || started_calls < kCalls) {
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Slot* slot = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
                latencies_us.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - slot->started)
                        .count());
                // The handle leaves the multi before it is freed. The message read above is no
                // longer valid after the removal, so what is needed from it is taken first.
                curl_multi_remove_handle(multi, slot->easy);
                curl_easy_cleanup(slot->easy);
                // The first 8 calls come from the loop above and the other 1,992 from here, each
                // started as a slot falls free.
                if (started_calls < kCalls) {
                    start(*slot);
                    // The new transfer is not in the count perform gave. Without this, if call
                    // 2,000 started when the count was 0, the loop would end with that call
                    // unfinished.
                    ++running;
                }
            }
            // Sleeps until a socket is ready or 100 ms pass, instead of spinning.
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        curl_multi_cleanup(multi);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["calls_per_second"] = static_cast<double>(state.iterations()) * kCalls / seconds;
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

// Authenticating one request when the token is in the cache: the slot's
// lock, the expiry check and the header.
void BM_TokenCacheHit(benchmark::State& state) {
    BenchServer server;
    ::setenv("KELM_BENCH_SECRET", "bench-secret", 1);
    const auto env = bench_env();
    kelm::pipeline::http_auth::Oauth2ClientCredentials block;
    block.token_url = server.url("/token");
    block.client_id = "bench";
    // A raw placeholder for the variable set above, not the secret itself.
    block.client_secret = "${KELM_BENCH_SECRET}";
    const kelm::pipeline::http_auth::AuthSpec auth(block);
    const std::optional<std::string> none;
    asio::io_context io;
    bool ok = true;
    // The measured loop runs inside one coroutine, so starting and stopping the context is not
    // part of each iteration's time.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first call fetches; every measured one is a hit.
            const std::string url = server.url("/orders/1");
            const std::string method = "GET";
            auto first =
                co_await kelm::pipeline::http_auth::apply_auth(std::chrono::seconds(5), auth, *env, method, url, none);
            // Carried out of the coroutine and checked after io.run(), where a failed first fetch
            // errors the benchmark.
            ok = first.has_value();
            for (auto _ : state) {
                auto applied = co_await kelm::pipeline::http_auth::apply_auth(std::chrono::seconds(5), auth, *env,
                                                                              method, url, none);
                benchmark::DoNotOptimize(applied);
            }
        },
        asio::detached);
    io.run();
    if (!ok) state.SkipWithError("the token fetch failed");
}

}  // namespace

// Wall-clock time is used because much of a call is spent waiting or on other threads. Three
// iterations of 2,000 calls give 6,000 samples for the percentiles.
BENCHMARK(BM_HttpNodeCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlMultiCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TokenCacheHit)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
