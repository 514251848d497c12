// The simulator's listener when accepting keeps failing.
#include "focas/simulator.hpp"

#include "focas/codec.hpp"
#include "focas/functions.hpp"
#include "focas/sim_state.hpp"
#include "focas/tcp.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <bit>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace kelm::focas {
namespace {

// The process's listening socket bound to `port`, or -1.
int listener_on(std::uint16_t port) {
    int found = -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.ss_family != AF_INET || ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port) != port) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening != 0) found = fd;
    }
    ::closedir(fds);
    return found;
}

// An accept that keeps failing (out of descriptors the connection stays
// queued, so poll reports it again at once) must not turn the listener at
// full speed, writing a line each turn: the failure is logged once and each
// try waits. A listener shut for reading stands in here: poll reports it at
// once and accept refuses it.
TEST(SimulatorListener, AnAcceptThatKeepsFailingIsLoggedOnceAndDoesNotSpin) {
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("focas", lines));
    auto started = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false, false});
    ASSERT_TRUE(started) << started.error();
    const int listener = listener_on((*started)->port());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
    const auto failures = [&] {
        int n = 0;
        for (const std::string& line : lines->last_formatted())
            if (line.find("FOCAS accept failed: ") != std::string::npos) ++n;
        return n;
    };
    const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (failures() == 0 && std::chrono::steady_clock::now() < logged_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_focas_simulator(**started);
    EXPECT_EQ(failures(), 1);
    spdlog::set_default_logger(previous);
}

// A data frame whose answers cannot fit one reply ends the session as soon
// as that is known: no reply, and the calls after that point are not made
// (the write at its end leaves the macro as it was).
TEST(SimulatorSession, AFrameWhoseAnswersCannotFitEndsBeforeTheRestRuns) {
    auto started = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false, false});
    ASSERT_TRUE(started) << started.error();
    auto stream = connect_tcp("127.0.0.1", (*started)->port(), std::chrono::seconds(5));
    ASSERT_TRUE(stream);
    std::vector<Bytes> bodies;
    // 2338 reads of 1000 macros (8000 bytes each), then one write: a legal
    // request of 65502 bytes asking for some 18 MB of answers.
    for (int i = 0; i < 2338; ++i) bodies.push_back(encode_request_subpacket(make_call(fn::MACRO_READ, 1, 1000)));
    RequestSubPacket write = make_call(fn::MACRO_WRITE, 600);
    write.args[4] = 8;
    const auto bits = std::bit_cast<std::uint64_t>(2.5);
    put32(write.payload, static_cast<std::uint32_t>(bits >> 32));
    put32(write.payload, static_cast<std::uint32_t>(bits));
    bodies.push_back(encode_request_subpacket(write));
    auto payload = join_subpackets(std::span<const Bytes>(bodies));
    ASSERT_TRUE(payload);
    ASSERT_LE(payload->size(), 65535u);
    ASSERT_TRUE(write_frame(**stream, FocasFrame{2, FrameKind::data_request(), std::move(*payload)}));
    Bytes buffer;
    EXPECT_FALSE(read_focas_frame(**stream, buffer)) << "no reply";
    EXPECT_FALSE((*started)->with_state([](SimState& state) { return state.macros.contains(600); }));
    stop_focas_simulator(**started);
}

}  // namespace
}  // namespace kelm::focas
