// Fuzz target for the reply readers of every printer protocol: whatever
// bytes a printer sends back (status lines, acknowledgements, job numbers,
// a reply cut off by the end of the stream), a status query and a print end
// with an answer or a failure that says why, never a fault.
//
// Input: one byte choosing the protocol, then the printer's bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "printer/drivers/printer_driver_factory.hpp"
#include "test_support/fuzz_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kelm::printer;
using namespace std::chrono_literals;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "printer_reply_fuzz: %s\n", what);
    std::abort();
}

struct Protocol {
    std::unique_ptr<driver::PrinterDriver> driver;
    driver::JobPlan job;
};

// Each protocol as its driver tests build it, with a job it accepts.
std::vector<Protocol> protocols() {
    proto::AsciiOptions ascii;
    ascii.ack = "^OK";
    proto::ZebraOptions zebra;
    zebra.templates = {{"L", "^XA^FO50,50^FH^FD${LOT}^FS^PQ${quantity}^XZ"}};
    proto::TscOptions tsc;
    tsc.templates = {{"T", "SIZE 4,2\nprint 1"}};
    proto::SatoOptions sato;
    sato.templates = {{"S", "<A><V>100<H>200<XM>${text}<Q>${quantity}<Z>"}};
    const std::vector<std::pair<proto::ProtocolSettings, std::string>> settings = {
        {proto::MarkemImajeOptions{}, "M"},
        {proto::HitachiOptions{}, "M"},
        {proto::EotsumOptions{}, "M"},
        {ascii, "M"},
        {zebra, "L"},
        {tsc, "T"},
        {sato, "S"},
        {proto::DominoOptions{}, "M"},
        {proto::ZipherOptions{}, "M"},
    };
    std::vector<Protocol> out;
    for (const auto& [s, message] : settings) {
        auto built = drivers::build_printer_driver(s);
        if (!built) fault("a protocol's default settings do not build");
        out.push_back(
            {std::move(*built), driver::JobPlan{{{"LOT", "L-42"}, {"quantity", "1"}, {"text", "L-42"}}, message, {}}});
    }
    return out;
}

asio::awaitable<void> exchange(const driver::PrinterDriver& d, const driver::JobPlan& job, TransportConfig transport,
                               bool print) {
    // The peer ends every stream; a read that follows a complete reply may
    // still wait out the limit, so it is short to keep runs fast.
    auto link = co_await link::PrinterLink::open(transport, 5000ms, 200ms);
    if (!link) co_return;
    if (auto connected = co_await d.on_connect(*link); !connected) {
        if (connected.error().text().empty()) fault("connect failed without a text");
        co_return;
    }
    if (print) {
        if (!d.check_job(job)) co_return;
        driver::PrintProgress progress;
        auto notes = co_await d.print(*link, job, progress);
        if (!notes && notes.error().text().empty()) fault("print failed without a text");
    } else {
        auto status = co_await d.status(*link);
        if (!status && status.error().text().empty()) fault("status failed without a text");
        if (status && (!status->is_object() || status->value("protocol", "") != d.name()))
            fault("status without its protocol");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kelm::core::test_support::FuzzPeer peer;
    static const auto all = protocols();
    if (size < 1) return 0;
    const auto& p = all[(data[0] >> 1) % all.size()];
    peer.set_reply(data + 1, size - 1);
    asio::io_context io;
    auto done = asio::co_spawn(io, exchange(*p.driver, p.job, TcpTransport{"127.0.0.1", peer.port()}, data[0] & 1),
                               asio::use_future);
    io.run();
    done.get();
    return 0;
}
