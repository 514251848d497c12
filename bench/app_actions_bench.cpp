// App flow actions through the built service: POST
// /api/apps/bench/actions/calc on a one-transform flow (its source matches
// app:bench/calc), closed-loop over 16 and then 64 keep-alive connections,
// beside the same record posted to POST /api/ingest/bench/M1 on the same
// kind of flow. Per run: requests/s and p50/p99 latency.
//
//   kelm_bench_app_actions [--seconds N]   (5 by default)
//
// Run from the repository root (scripts/bench.sh does): the service is
// $KELM_LOOM, else build/bench/apps/connector/kelm-loom, started with a copy
// of examples/config.yaml on port 18091 and a data directory of its own.
// Other arguments are left to the other benchmarks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// Used twice, in the rewritten service config and in the client's endpoint, so both sides agree on
// the port.
constexpr int kPort = 18091;

// Two separate branches run the same script, one entered by the app action and one by ingest
// records for `bench`. With equal work in the flow, a difference in the figures comes from the way
// in. A qty of 21 gives a total of 42 on either branch.
const char* const kFlow = R"({"nodes":[
  {"id":"app_in","type":"source","match":"app:bench/calc"},
  {"id":"app_calc","type":"transform","script":"function transform(r) { r.total = r.qty * 2; return r; }"},
  {"id":"in","type":"source","match":"bench:*"},
  {"id":"calc","type":"transform","script":"function transform(r) { r.total = r.qty * 2; return r; }"}],
 "edges":[{"id":"a","from":"app_in","to":"app_calc"},{"id":"b","from":"in","to":"calc"}]})";

// The app id and action name together form the match of the `app_in` source, app:bench/calc, so
// renaming either one here means changing the flow too. The params expression lifts qty out of the
// posted `input` object, giving the script the same field that an ingest record carries at its top
// level.
const char* const kApp = R"({"id": "bench", "title": "Bench",
  "actions": {"calc": {"type": "flow", "params": {"qty": "${input.qty}"}}},
  "pages": [{"id": "home", "title": "Home", "components": []}]})";

// A file that cannot be opened gives an empty string and no exception. The wait for the token in
// main relies on that, since it reads the file before it exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One blocking connection with its own io_context, so each thread can have a client without
// sharing any state. `io` must stay declared before `stream`, which is constructed from it.
struct Client {
    asio::io_context io;
    beast::tcp_stream stream{io};
    std::string token;

    // Connecting throws when nothing listens on the port; main uses that to find out whether the
    // service is up.
    explicit Client(std::string bearer) : token(std::move(bearer)) {
        asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), kPort);
        stream.connect(at);
    }
    // Sends one request and reads the whole response before returning the status, so a connection
    // has at most one request in flight. That is also why the read buffer can be local: no bytes
    // of a later response can be waiting in it. The body must be set before prepare_payload, which
    // derives the length header from it. Transport errors are thrown, while an HTTP error status
    // is simply returned.
    int post(const std::string& target, const std::string& body) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, "Bearer " + token);
        req.set(bhttp::field::content_type, "application/json");
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        bhttp::write(stream, req);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buffer, res);
        return static_cast<int>(res.result_int());
    }
};

// `failures` counts answers other than 200. Those requests are still included in the rate and the
// percentiles, so read the other figures together with it.
struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long failures = 0;
};

// Runs one thread per connection, each sending its next request only after the last was answered,
// until a shared deadline passes. The deadline is fixed before the threads start, so connecting
// uses up part of the run.
Figures drive(const std::string& token, int connections, std::chrono::seconds length, const std::string& target,
              const std::string& body) {
    std::mutex mu;
    std::vector<double> latencies;
    std::atomic<long> failures{0};
    const auto until = Clock::now() + length;
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            Client client(token);
            // Samples are gathered per thread and merged under the lock once at the end, so
            // threads do not contend for it between requests.
            std::vector<double> own;
            while (Clock::now() < until) {
                const auto sent = Clock::now();
                if (client.post(target, body) != 200) ++failures;
                own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            std::lock_guard lock(mu);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    for (auto& t : threads) t.join();
    // Measured after the joins because a request begun just before the deadline finishes after it.
    // Dividing by the nominal length would count those requests without their time.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(latencies.begin(), latencies.end());
    // Picks the sample at the rounded-down position in the sorted list: of 1,000 samples, p50 is
    // index 499 and p99 index 989. The empty check also prevents size() - 1 from wrapping round.
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    return Figures{latencies.size() / seconds, at(0.50), at(0.99), failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    // The bound keeps argv[i + 1] valid, so a trailing --seconds without a value is ignored. Text
    // that is not a number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    const char* from_env = std::getenv("KELM_LOOM");
    const std::string loom = from_env != nullptr ? from_env : "build/bench/apps/connector/kelm-loom";
    const fs::path example_config = "examples/config.yaml";
    if (!fs::exists(loom) || !fs::exists(example_config)) {
        std::printf("skipped: no service binary at %s (or no examples/config.yaml here)\n", loom.c_str());
        return 0;
    }
    // The process id in the name keeps runs at the same time from sharing a data directory.
    const fs::path work = fs::temp_directory_path() / ("kelm-app-actions-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    { std::ofstream(work / "data" / "flow.json") << kFlow; }
    std::string config = read_text(example_config);
    // Both replacements depend on the wording of the example config: if a pattern is not found,
    // the text passes through unchanged and the service would not get this port or directory.
    config = std::regex_replace(config, std::regex("health_check_port: \\d+"),
                                "health_check_port: " + std::to_string(kPort));
    config = std::regex_replace(config, std::regex("data_dir: \\./data"), "data_dir: " + (work / "data").string());
    { std::ofstream(work / "config.yaml") << config; }

    // The fork comes before any load thread is started, and after the flow and config files have
    // been closed, so the child finds them complete.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The first open truncates the file and the second appends, so both streams land in one
        // log, which is printed if the benchmark fails.
        std::freopen((work / "output").c_str(), "w", stdout);
        std::freopen((work / "output").c_str(), "a", stderr);
        ::execl(loom.c_str(), loom.c_str(), (work / "config.yaml").c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. _Exit skips exit handlers and stdio flushing, which
        // belong to the parent.
        std::_Exit(127);
    }
    std::string token;
    // Waits up to 600 times 100 ms, about a minute, for the service to write its token. Line
    // endings are stripped because the token goes into a header.
    for (int i = 0; i < 600 && token.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token = read_text(work / "data" / "api_token");
        token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '\r' || c == '\n'; }),
                    token.end());
    }
    int status = 0;
    try {
        bool ready = false;
        // The token file can exist before the port accepts connections, so this loop tries to
        // connect, again for up to about a minute. If it gives up, the next client throws and the
        // outer handler reports it.
        for (int i = 0; i < 600 && !ready; ++i) {
            try {
                Client probe(token);
                ready = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        Client setup(token);
        bhttp::request<bhttp::string_body> put{bhttp::verb::put, "/api/apps/bench", 11};
        put.set(bhttp::field::host, "127.0.0.1");
        put.set(bhttp::field::authorization, "Bearer " + token);
        put.set(bhttp::field::content_type, "application/json");
        put.body() = kApp;
        put.prepare_payload();
        bhttp::write(setup.stream, put);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> saved;
        bhttp::read(setup.stream, buffer, saved);
        // The publish request is sent only if the save returned 200, and on the same connection as
        // the save.
        if (saved.result_int() != 200 || setup.post("/api/apps/bench/publish", "{}") != 200) {
            std::cerr << "the bench app was not published: " << saved.body() << "\n";
            status = 1;
        }
        const std::string record = R"({"input": {"qty": 21}})";
        const std::string ingest = R"({"qty": 21})";
        // The two loads run one after the other at each level, so they never compete for the
        // service. A failed setup leaves the loop at once but still reaches the shutdown and
        // clean-up below.
        for (int connections : {16, 64}) {
            if (status != 0) break;
            const auto app = drive(token, connections, std::chrono::seconds(seconds),
                                   "/api/apps/bench/actions/calc", record);
            const auto pushed = drive(token, connections, std::chrono::seconds(seconds),
                                      "/api/ingest/bench/M1", ingest);
            std::printf("== %d connections\n", connections);
            std::printf("app action: %.0f requests/s  p50 %.2f ms  p99 %.2f ms  failures %ld\n", app.per_second,
                        app.p50_ms, app.p99_ms, app.failures);
            std::printf("ingest:     %.0f requests/s  p50 %.2f ms  p99 %.2f ms  failures %ld\n", pushed.per_second,
                        pushed.p50_ms, pushed.p99_ms, pushed.failures);
            std::printf("ratio app/ingest: %.3f\n", pushed.per_second > 0 ? app.per_second / pushed.per_second : 0.0);
        }
    } catch (const std::exception& failed) {
        std::cerr << "benchmark failed: " << failed.what() << "\n" << read_text(work / "output");
        status = 1;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Removal waits until the child has been reaped, so the service is no longer writing into the
    // directory.
    fs::remove_all(work);
    return status;
}
