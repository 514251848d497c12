#include "focas/client.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "focas/tcp.hpp"

namespace kelm::focas {
namespace {

constexpr std::size_t kCallsPerRequest = 9;

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

FocasClient::FocasClient(std::string host, std::uint16_t port, std::uint64_t connect_timeout_ms,
                         std::uint64_t request_timeout_ms, std::unique_ptr<TcpStream> stream, bool capture)
    : host_(std::move(host)),
      port_(port),
      connect_timeout_ms_(connect_timeout_ms),
      request_timeout_ms_(request_timeout_ms),
      connection_(std::move(stream)),
      capture_(capture) {}

FocasClient::~FocasClient() = default;

std::expected<std::shared_ptr<FocasClient>, OpenFailure> FocasClient::open(const std::string& host, std::uint16_t port,
                                                                           std::uint64_t connect_timeout_ms,
                                                                           std::uint64_t request_timeout_ms,
                                                                           bool capture) {
    const std::string address = address_text(host, port);
    const std::chrono::milliseconds bound(connect_timeout_ms);
    auto stream = connect_tcp(host, port, bound);
    if (!stream) {
        const std::string text = stream.error().timed_out ? fmt::format("{}: timed out", address)
                                                          : fmt::format("{}: {}", address, stream.error().text);
        return std::unexpected(OpenFailure{FocasError::connection_failed(text), {}});
    }
    (*stream)->set_nodelay();
    std::shared_ptr<FocasClient> client(
        new FocasClient(host, port, connect_timeout_ms, request_timeout_ms, std::move(*stream), capture));
    auto fail = [&](FocasError error) {
        OpenFailure failure{std::move(error), client->take_capture()};
        client->disconnect();
        return std::unexpected(std::move(failure));
    };

    client->set_capture_label("open");
    // The session is not shared yet, so the exchange never waits for the
    // lock and its own bound is the whole bound of this step.
    auto answer = client->exchange(FocasFrame{1, FrameKind::open_request(), {0x00, 0x02}}, bound);
    if (!answer) {
        return fail(FocasError::connection_failed(answer.error().display()));
    }
    if (answer->kind != FrameKind::open_response()) {
        client->disconnect();
        return fail(FocasError::connection_failed(
            fmt::format("expected an open response, got frame type {:04x}", kind_word(answer->kind))));
    }

    client->set_capture_label("sysinfo");
    auto info = client->read_sysinfo();
    if (!info) {
        const auto kind = info.error().kind();
        if (kind == FocasError::Kind::Cnc || kind == FocasError::Kind::UnexpectedPayload) {
            spdlog::warn("FOCAS sysinfo failed after open: {}", info.error().display());
        } else {
            return fail(FocasError::connection_failed(info.error().display()));
        }
    }
    return client;
}

FocasResult<FocasFrame> FocasClient::exchange(const FocasFrame& request, std::chrono::milliseconds bound) {
    auto bytes = encode_frame(request);
    if (!bytes) {
        return std::unexpected(FocasError::protocol(bytes.error().message()));
    }
    std::lock_guard lock(connection_mutex_);
    const auto start = std::chrono::steady_clock::now();
    if (!connection_) {
        return std::unexpected(FocasError::not_connected());
    }
    connection_->set_deadline(start + bound);
    Bytes received;
    FocasResult<FocasFrame> result = [&]() -> FocasResult<FocasFrame> {
        if (auto sent = connection_->write_all(*bytes); !sent) {
            return std::unexpected(FocasError::from_io(sent.error()));
        }
        return read_focas_frame(*connection_, received);
    }();
    const bool timed_out = !result && connection_->timed_out();
    const std::string timeout_text = fmt::format("no answer within {} ms", bound.count());
    if (timed_out) {
        result = std::unexpected(FocasError::timeout(timeout_text));
    }
    if (capture_.on()) {
        CaptureExchange entry;
        entry.request = hex_bytes(*bytes);
        if (result) {
            entry.response = hex_bytes(received);
        } else if (timed_out) {
            entry.error = timeout_text;
        } else {
            if (result.error().kind() == FocasError::Kind::Protocol) {
                entry.response = hex_bytes(received);
            }
            entry.error = result.error().display();
        }
        entry.elapsed_ms = elapsed_ms_since(start);
        capture_.record(std::move(entry));
    }
    if (!result) {
        connection_.reset();
        connected_ = false;
    } else {
        connection_->set_deadline(std::nullopt);
    }
    return result;
}

FocasResult<void> FocasClient::close() {
    {
        std::lock_guard lock(connection_mutex_);
        if (!connection_) {
            return {};
        }
    }
    auto answer = exchange(FocasFrame{1, FrameKind::close_request(), {}}, std::chrono::milliseconds(1000));
    disconnect();
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (answer->kind != FrameKind::close_response()) {
        return std::unexpected(FocasError::protocol(
            fmt::format("expected a close response, got frame type {:04x}", kind_word(answer->kind))));
    }
    return {};
}

void FocasClient::disconnect() {
    std::lock_guard lock(connection_mutex_);
    connection_.reset();
    connected_ = false;
}

std::optional<SysInfo> FocasClient::sysinfo_snapshot() const {
    std::lock_guard lock(sysinfo_mutex_);
    return sysinfo_;
}

FocasResult<std::vector<ResponseSubPacket>> FocasClient::request_batch(std::span<const RequestSubPacket> calls) {
    if (calls.empty()) {
        return std::unexpected(FocasError::invalid_argument("no sub-packets to send"));
    }
    std::vector<ResponseSubPacket> answers;
    answers.reserve(calls.size());
    for (std::size_t at = 0; at < calls.size(); at += kCallsPerRequest) {
        const auto chunk = calls.subspan(at, std::min(kCallsPerRequest, calls.size() - at));
        std::vector<Bytes> bodies;
        for (const auto& call : chunk) {
            bodies.push_back(encode_request_subpacket(call));
        }
        auto payload = join_subpackets(std::span<const Bytes>(bodies));
        if (!payload) {
            return std::unexpected(FocasError::protocol(payload.error().message()));
        }
        auto answer = exchange(FocasFrame{1, FrameKind::data_request(), std::move(*payload)},
                               std::chrono::milliseconds(request_timeout_ms_));
        if (!answer) {
            return std::unexpected(answer.error());
        }
        if (answer->kind != FrameKind::data_response()) {
            return std::unexpected(FocasError::protocol(
                fmt::format("expected a data response, got frame type {:04x}", kind_word(answer->kind))));
        }
        auto split = split_subpackets(answer->payload);
        if (!split) {
            return std::unexpected(FocasError::protocol(split.error().message()));
        }
        std::vector<ResponseSubPacket> decoded;
        for (const auto& body : *split) {
            auto packet = decode_response_subpacket(body);
            if (!packet) {
                return std::unexpected(FocasError::protocol(packet.error().message()));
            }
            decoded.push_back(std::move(*packet));
        }
        if (decoded.size() != chunk.size()) {
            return std::unexpected(
                FocasError::protocol(fmt::format("sent {} sub-packets, got {} back", chunk.size(), decoded.size())));
        }
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (decoded[i].cls != chunk[i].cls || decoded[i].function != chunk[i].function) {
                return std::unexpected(FocasError::protocol(fmt::format("response for function {:08x} answers {:08x}",
                                                                        chunk[i].function, decoded[i].function)));
            }
        }
        for (auto& packet : decoded) {
            answers.push_back(std::move(packet));
        }
    }
    return answers;
}

FocasResult<Bytes> FocasClient::request(const RequestSubPacket& call, std::string_view function_name) {
    auto answers = request_batch(std::span(&call, 1));
    if (!answers) {
        return std::unexpected(answers.error());
    }
    auto& answer = answers->front();
    if (answer.result != 0) {
        return std::unexpected(FocasError::cnc(function_name, answer.result));
    }
    return std::move(answer.data);
}

FocasResult<SysInfo> FocasClient::read_sysinfo() {
    auto data = request(make_call(fn::SYSINFO), "sysinfo");
    if (!data) {
        return std::unexpected(data.error());
    }
    auto info = parse_sysinfo(*data);
    if (info) {
        std::lock_guard lock(sysinfo_mutex_);
        sysinfo_ = *info;
    }
    return info;
}

}  // namespace kelm::focas
