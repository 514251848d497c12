#include "focas/client.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "focas/fake_control_test_support.hpp"
#include "focas/simulator.hpp"
#include "focas/test_support.hpp"

namespace kelm::focas {
namespace {

using test::FakeControl;
using test::frame_bytes;
using test::sim_answer;

std::shared_ptr<FocasClient> open_ok(std::uint16_t port, std::uint64_t timeout_ms = 2000, bool capture = false) {
    auto client = FocasClient::open("127.0.0.1", port, timeout_ms, timeout_ms, capture);
    EXPECT_TRUE(client) << (client ? "" : client.error().error.display());
    return client ? *client : nullptr;
}

class FocasClientAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false});
        ASSERT_TRUE(started) << started.error();
        sim = std::move(*started);
        client = open_ok(sim->port());
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) EXPECT_TRUE(client->close());
    }

    std::unique_ptr<SimulatorHandle> sim;
    std::shared_ptr<FocasClient> client;
};

TEST_F(FocasClientAgainstSimulator, OpenFillsTheSystemInformationCache) {
    auto info = client->sysinfo_snapshot();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cnc_type, "31");
    EXPECT_EQ(info->series, "G421");
    EXPECT_EQ(info->max_axis, 32);
    EXPECT_TRUE(client->is_connected());
}

TEST_F(FocasClientAgainstSimulator, PlainReads) {
    auto status = client->read_statinfo();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->aut.name, "memory");
    EXPECT_EQ(status->run.name, "reset");
    EXPECT_EQ(client->read_axis_names().value(),
              (std::vector<AxisName>{{'X', std::nullopt}, {'Y', std::nullopt}, {'Z', std::nullopt}}));
    EXPECT_EQ(client->read_positions(PositionKind::Machine).value(),
              (std::vector<std::optional<double>>{-250.0, -150.0, -250.0}));
    EXPECT_EQ(client->read_positions(PositionKind::Absolute).value(),
              (std::vector<std::optional<double>>{0.0, 0.0, 50.0}));
    EXPECT_EQ(client->read_positions(PositionKind::DistanceToGo)->size(), 3u);
    EXPECT_EQ(client->read_servo_load().value(), (std::vector<std::optional<double>>{0.0, 0.0, 0.0}));
    EXPECT_EQ(client->read_actual_feed().value(), 0.0);
    EXPECT_EQ(client->read_spindle_speed().value(), 0.0);
    EXPECT_EQ(client->read_program_numbers().value(), (ProgramNumbers{3000, 3000}));
    EXPECT_EQ(client->read_sequence_number().value(), 10);
    EXPECT_EQ(client->read_program_name().value(), "//CNC_MEM/USER/PATH1/O3000");
    EXPECT_EQ(client->read_executing_block(3).value(), (ExecutingBlock{0, "N10"}));
    EXPECT_EQ(client->read_alarm_bits().value(), 0u);
    EXPECT_TRUE(client->read_alarm_messages(-1, 10, 32, true)->empty());
    EXPECT_EQ(client->read_program_list().value(),
              (std::vector<ProgramEntry>{{3000, 135, "POCKET DEMO"}, {3001, 95, "FACE PASS"}}));
    EXPECT_EQ(client->read_macro_range(500, 502).value(),
              (std::vector<MacroValue>{{500, 0.0}, {501, 1250.5}, {502, 100.0}}));
    auto params = client->read_param_data(1320, 1320, -1, false);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->front().values, (std::vector<std::int32_t>{300000, 200000, 100000}));
    EXPECT_EQ(client->read_param_data(308, 309, 1, true).value().back().values, std::vector<std::int32_t>{36});
    EXPECT_EQ(client->read_pmc_range(9, 1, 2204, 1).value(), (std::vector<PmcValue>{{2204, 600}}));
    EXPECT_EQ(client->read_pmc_range(9, 0, 0, 1024)->size(), 1024u);
}

TEST_F(FocasClientAgainstSimulator, CncResultsKeepTheSession) {
    auto missing = client->read_param_data(1020, 1021, -1, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "parameter read: CNC returned 3 (EW_NUMBER)");
    auto too_long = client->read_macro_range(1, 7500);
    EXPECT_EQ(too_long.error().display(), "macro read: CNC returned 2 (EW_LENGTH)");
    EXPECT_TRUE(client->is_connected());
    EXPECT_TRUE(client->read_statinfo());
}

TEST_F(FocasClientAgainstSimulator, RefusedReadsSendNothing) {
    const std::pair<FocasError, std::string> cases[] = {
        {client->read_alarm_messages(-1, 10, 0, true).error(),
         "Invalid argument: max_messages and text_length must be at least 1"},
        {client->read_alarm_messages(-1, 0, 32, true).error(),
         "Invalid argument: max_messages and text_length must be at least 1"},
        {client->read_macro_range(1, 7501).error(), "Invalid argument: macro range 1..=7501 is empty or too long"},
        {client->read_macro_range(5, 4).error(), "Invalid argument: macro range 5..=4 is empty or too long"},
        {client->read_param_data(6712, 6711, -1, false).error(), "Invalid argument: range 6712..=6711 is empty"},
        {client->read_pmc_range(9, 2, 0, 300).error(), "Invalid argument: PMC reads take 1 to 1024 bytes"},
        {client->read_pmc_range(9, 0, 0, 0).error(), "Invalid argument: PMC reads take 1 to 1024 bytes"},
        {client->read_macros(ExtendedRequest{{100, 0}, true, true}).error(), "Invalid argument: macro number 0"},
        {client->request_batch({}).error(), "Invalid argument: no sub-packets to send"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
    }
    EXPECT_TRUE(client->is_connected());
}

TEST_F(FocasClientAgainstSimulator, CombinedReads) {
    auto status = client->read_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status->aut.name, "memory");
    EXPECT_EQ(status->programs.value(), (ProgramNumbers{3000, 3000}));
    EXPECT_EQ(status->positions.axes->size(), 3u);
    // The control reports 8 slots; the lists are cut to the 3 axes.
    EXPECT_EQ(status->positions.machine.value(), (std::vector<std::optional<double>>{-250.0, -150.0, -250.0}));
    EXPECT_EQ(status->positions.relative->size(), 3u);

    auto extended = client->read_macros(ExtendedRequest{{501, 999}, true, true});
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->servo_load->value().size(), 32u);  // servo load is not cut
    EXPECT_EQ(extended->program_name->value(), "//CNC_MEM/USER/PATH1/O3000");
    ASSERT_EQ(extended->macros.size(), 2u);
    EXPECT_EQ(extended->macros[0].value(), (MacroValue{501, 1250.5}));
    EXPECT_EQ(extended->macros[1].value(), (MacroValue{999, std::nullopt}));

    auto nothing = client->read_macros(ExtendedRequest{});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->servo_load);
    EXPECT_FALSE(nothing->program_name);
    EXPECT_TRUE(nothing->macros.empty());
}

TEST_F(FocasClientAgainstSimulator, ConcurrentReadsGetTheirOwnAnswers) {
    auto names = std::async(std::launch::async, [&] { return client->read_axis_names(); });
    auto programs = std::async(std::launch::async, [&] { return client->read_program_numbers(); });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client->read_sequence_number().value(), 10);
    }
    EXPECT_EQ(names.get()->size(), 3u);
    EXPECT_EQ(programs.get()->running, 3000);
}

TEST(FocasClientSimulatorServer, AnswersSeveralClientsAndStopsTwice) {
    auto sim = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series0i, true}).value();
    EXPECT_NE(sim->port(), 0);
    EXPECT_EQ(sim->address(), "127.0.0.1:" + std::to_string(sim->port()));
    std::vector<std::shared_ptr<FocasClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(open_ok(sim->port()));
    EXPECT_TRUE(clients[0]->close());
    EXPECT_EQ(clients[1]->sysinfo_snapshot()->series, "D4F1");
    EXPECT_EQ(clients[2]->read_statinfo()->run.name, "start");
    stop_focas_simulator(*sim);
    stop_focas_simulator(*sim);
    EXPECT_FALSE(clients[1]->read_statinfo());
    EXPECT_FALSE(clients[1]->is_connected());
}

TEST(FocasClientSimulatorServer, BindFailureIsTheListenerError) {
    auto first = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false}).value();
    auto second = start_focas_simulator(SimulatorConfig{"127.0.0.1", first->port(), SimProfile::Series31i, false});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use");
}

// Raw frames to the simulator, for what a client never sends.
TEST(FocasClientSimulatorServer, RawFrames) {
    auto sim = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false}).value();
    auto send = [&](const Bytes& bytes) -> std::optional<FocasFrame> {
        auto stream = connect_tcp("127.0.0.1", sim->port(), std::chrono::seconds(2)).value();
        stream->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        EXPECT_TRUE(stream->write_all(bytes));
        Bytes buffer;
        auto frame = read_focas_frame(*stream, buffer);
        if (!frame) {
            EXPECT_FALSE(stream->timed_out()) << "the simulator should close, not hang";
            return std::nullopt;
        }
        return *frame;
    };
    auto empty = send(frame_bytes(FrameKind::data_request(), test::hex("00 00")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->payload, test::hex("00 00"));
    EXPECT_EQ(empty->version, 2);

    Bytes short_body = test::hex("00 01 00 1b");
    short_body.resize(4 + 25, 0);
    EXPECT_FALSE(send(frame_bytes(FrameKind::data_request(), short_body)));
    EXPECT_FALSE(send(frame_bytes(FrameKind::open_response())));
    EXPECT_EQ(send(frame_bytes(FrameKind::open_request(), test::hex("00 01")))->kind, FrameKind::open_response());
    EXPECT_EQ(send(frame_bytes(FrameKind::open_request()))->kind, FrameKind::open_response());

    const Bytes unknown = encode_request_subpacket(make_call(0x00010099));
    const Bytes sysinfo = encode_request_subpacket(make_call(fn::SYSINFO));
    const Bytes pair[] = {unknown, sysinfo};
    auto answers = send(frame_bytes(FrameKind::data_request(), join_subpackets(std::span<const Bytes>(pair)).value()));
    ASSERT_TRUE(answers);
    auto bodies = split_subpackets(answers->payload).value();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(decode_response_subpacket(bodies[0])->result, 1);
    EXPECT_EQ(bodies[0].size(), 14u);
    EXPECT_EQ(decode_response_subpacket(bodies[1])->data.size(), 18u);
}

TEST(FocasClientOpen, NothingListening) {
    std::uint16_t port = 0;
    {
        auto sim = start_focas_simulator(SimulatorConfig{"127.0.0.1", 0, SimProfile::Series31i, false}).value();
        port = sim->port();
    }
    auto failed = FocasClient::open("127.0.0.1", port, 1000, 1000, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.display(),
              "Connection failed: 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_TRUE(failed.error().exchanges.empty());
}

TEST(FocasClientOpen, Ipv6LiteralsAreBracketed) {
    EXPECT_EQ(address_text("::1", 8193), "[::1]:8193");
    EXPECT_EQ(address_text("10.0.0.5", 8193), "10.0.0.5:8193");
    EXPECT_EQ(address_text("cnc-7", 8193), "cnc-7:8193");
}

TEST(FocasClientOpen, FailuresAfterConnecting) {
    struct Case {
        const char* what;
        FakeControl::Handler handler;
        std::string error;
        std::size_t exchanges;
    };
    const Case cases[] = {
        {"silent control", [](const FocasFrame&) { return std::nullopt; },
         "Connection failed: Timeout: no answer within 300 ms", 1},
        {"data answer to open", [](const FocasFrame&) { return frame_bytes(FrameKind::data_response()); },
         "Connection failed: expected an open response, got frame type 2102", 1},
        {"bad magic", [](const FocasFrame&) { return test::hex("00 00 00 00 00 02 01 02 00 00"); },
         "Connection failed: Protocol error: frame does not start with a0 a0 a0 a0", 1},
        {"silent after open",
         [](const FocasFrame& f) -> std::optional<Bytes> {
             if (f.kind == FrameKind::open_request()) return frame_bytes(FrameKind::open_response());
             return std::nullopt;
         },
         "Connection failed: Timeout: no answer within 300 ms", 2},
    };
    for (const auto& c : cases) {
        FakeControl control(c.handler);
        const auto started = std::chrono::steady_clock::now();
        auto failed = FocasClient::open("127.0.0.1", control.port(), 300, 300, true);
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().error.display(), c.error) << c.what;
        ASSERT_EQ(failed.error().exchanges.size(), c.exchanges) << c.what;
        EXPECT_EQ(failed.error().exchanges[0].label, "open");
        EXPECT_TRUE(failed.error().exchanges[0].request.starts_with("a0 a0 a0 a0 00 01 01 01 00 02 00 02"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
    }
}

TEST(FocasClientOpen, SysinfoRefusedStillOpens) {
    bool refuse = true;
    SimState state = build_sim_state(SimProfile::Series31i);
    FakeControl control([&](const FocasFrame& f) {
        return sim_answer(state, f, [&](std::vector<ResponseSubPacket>& answers) {
            for (auto& a : answers) {
                if (a.function == fn::SYSINFO && refuse) a = ResponseSubPacket{a.cls, a.function, 6, {}};
            }
        });
    });
    auto client = open_ok(control.port(), 2000, true);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->sysinfo_snapshot());
    auto capture = client->take_capture();
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_EQ(capture[1].label, "sysinfo");
    EXPECT_FALSE(capture[1].error);
    // A parameter read on an empty cache asks for the system information first.
    refuse = false;
    ASSERT_TRUE(client->read_param_data(1320, 1320, -1, false));
    const auto frames = control.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(test::called_functions(frames[2]), std::vector<std::uint32_t>{fn::SYSINFO});
    EXPECT_EQ(test::called_functions(frames[3]), std::vector<std::uint32_t>{fn::PARAMETER_READ});
    EXPECT_TRUE(client->sysinfo_snapshot());
}

TEST(FocasClientSession, TimeoutDropsTheConnectionForGood) {
    SimState state = build_sim_state(SimProfile::Series31i);
    bool silent = false;
    FakeControl control([&](const FocasFrame& f) -> std::optional<Bytes> {
        if (silent) return std::nullopt;
        return sim_answer(state, f);
    });
    auto client = open_ok(control.port(), 200, true);
    ASSERT_TRUE(client);
    client->take_capture();
    silent = true;
    client->set_capture_label("status");
    auto timed_out = client->read_statinfo();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().display(), "Timeout: no answer within 200 ms");
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->read_statinfo().error().display(), "Not connected");
    EXPECT_TRUE(client->close());
    const auto frames_seen = control.frames().size();
    EXPECT_EQ(frames_seen, 3u);  // open, sysinfo, the one status request
    auto capture = client->take_capture();
    ASSERT_EQ(capture.size(), 1u);  // nothing recorded without a connection
    EXPECT_EQ(capture[0].label, "status");
    EXPECT_EQ(capture[0].error, "no answer within 200 ms");
    EXPECT_FALSE(capture[0].response);
    EXPECT_GE(capture[0].elapsed_ms, 190u);
}

TEST(FocasClientSession, CloseOnASilentControlWaitsOneSecond) {
    SimState state = build_sim_state(SimProfile::Series31i);
    FakeControl control([&](const FocasFrame& f) -> std::optional<Bytes> {
        if (f.kind == FrameKind::close_request()) return std::nullopt;
        return sim_answer(state, f);
    });
    auto client = open_ok(control.port(), 5000);
    const auto started = std::chrono::steady_clock::now();
    auto closed = client->close();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "Timeout: no answer within 1000 ms");
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(client->is_connected());
}

TEST(FocasClientSession, MismatchedAnswers) {
    struct Case {
        const char* what;
        std::function<std::optional<Bytes>(SimState&, const FocasFrame&)> answer;
        std::string error;
    };
    const Case cases[] = {
        {"open response to data", [](SimState&, const FocasFrame&) { return frame_bytes(FrameKind::open_response()); },
         "Protocol error: expected a data response, got frame type 0102"},
        {"one answer short",
         [](SimState& s, const FocasFrame& f) {
             return sim_answer(s, f, [](std::vector<ResponseSubPacket>& a) { a.pop_back(); });
         },
         "Protocol error: sent 3 sub-packets, got 2 back"},
        {"second answer for another function",
         [](SimState& s, const FocasFrame& f) {
             return sim_answer(s, f, [](std::vector<ResponseSubPacket>& a) { a[1].function = fn::STATINFO; });
         },
         "Protocol error: response for function 0001001a answers 00010019"},
        {"answer data past its sub-packet",
         [](SimState&, const FocasFrame&) {
             return frame_bytes(FrameKind::data_response(),
                                test::hex("00 01 00 10 00 01 00 01 00 19 00 00 00 00 00 00 00 09"));
         },
         "Protocol error: malformed sub-packet: payload longer than its sub-packet"},
    };
    for (const auto& c : cases) {
        SimState state = build_sim_state(SimProfile::Series31i);
        bool opened = false;
        FakeControl control([&](const FocasFrame& f) -> std::optional<Bytes> {
            if (!opened || f.kind != FrameKind::data_request()) {
                if (f.kind == FrameKind::data_request()) opened = true;  // the sysinfo read of open
                return sim_answer(state, f);
            }
            return c.answer(state, f);
        });
        auto client = open_ok(control.port());
        ASSERT_TRUE(client) << c.what;
        const RequestSubPacket calls[] = {make_call(fn::STATINFO), make_call(fn::ALARM), make_call(fn::SYSINFO)};
        auto answers = client->request_batch(calls);
        ASSERT_FALSE(answers) << c.what;
        EXPECT_EQ(answers.error().display(), c.error) << c.what;
        // The connection stays; the answer arrived intact as a frame.
        EXPECT_TRUE(client->is_connected()) << c.what;
    }
}

TEST(FocasClientSession, BatchesGoOutInChunksOfNine) {
    SimState state = build_sim_state(SimProfile::Series31i);
    FakeControl control([&](const FocasFrame& f) { return sim_answer(state, f); });
    auto client = open_ok(control.port());
    std::vector<RequestSubPacket> calls;
    for (std::int32_t n = 500; n < 510; ++n) calls.push_back(make_call(fn::MACRO_READ, n, n));
    auto answers = client->request_batch(calls);
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 10u);
    EXPECT_EQ(parse_macro_values(answers->at(1).data, 501)->front().value, 1250.5);
    const auto frames = control.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(test::called_functions(frames[2]).size(), 9u);
    EXPECT_EQ(test::called_functions(frames[3]).size(), 1u);
}

TEST(FocasClientSession, CombinedReadPartsFailAlone) {
    SimState state = build_sim_state(SimProfile::Series31i);
    std::uint32_t refused = 0;
    FakeControl control([&](const FocasFrame& f) {
        return sim_answer(state, f, [&](std::vector<ResponseSubPacket>& answers) {
            for (auto& a : answers) {
                if (a.function == refused) a = ResponseSubPacket{a.cls, a.function, 1, {}};
            }
        });
    });
    auto client = open_ok(control.port());
    refused = fn::ALARM;
    auto status = client->read_status();
    ASSERT_TRUE(status);
    ASSERT_FALSE(status->alarm_bits);
    EXPECT_EQ(status->alarm_bits.error(), (ReadFailure{"alarm: CNC returned 1 (EW_FUNC)", 1}));
    EXPECT_TRUE(status->status);
    EXPECT_TRUE(status->feed_rate);
    EXPECT_EQ(status->positions.absolute->size(), 3u);

    refused = fn::AXIS_NAMES;
    auto uncut = client->read_status();
    ASSERT_TRUE(uncut);
    EXPECT_FALSE(uncut->positions.axes);
    EXPECT_EQ(uncut->positions.absolute->size(), 8u);
    EXPECT_EQ(client->read_positions(PositionKind::Absolute).error().display(), "axis names: CNC returned 1 (EW_FUNC)");
}

TEST(FocasClientSession, ProgramListPages) {
    SimState state = build_sim_state(SimProfile::Series31i);
    state.programs.clear();
    for (std::uint32_t n : {1u, 2u, 3u}) state.programs[n] = SimProgram{"P", {}};
    EwCode first_result = 0;
    FakeControl control([&](const FocasFrame& f) {
        return sim_answer(state, f, [&](std::vector<ResponseSubPacket>& answers) {
            for (auto& a : answers) {
                if (a.function == fn::PROGRAM_LIST && first_result != 0)
                    a = ResponseSubPacket{1, a.function, first_result, {}};
            }
        });
    });
    auto client = open_ok(control.port());
    auto listing = client->read_program_list();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), 3u);
    const auto frames = control.frames();
    ASSERT_EQ(frames.size(), 4u);
    auto second = decode_request_subpacket(split_subpackets(frames[3].payload).value()[0]).value();
    EXPECT_EQ(second.args[0], 4);
    EXPECT_EQ(second.args[1], 19);
    EXPECT_EQ(second.args[2], 2);

    first_result = 5;
    EXPECT_EQ(client->read_program_list().error(), FocasError::cnc("program list", 5));
}

}  // namespace
}  // namespace kelm::focas
