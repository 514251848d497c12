// Fuzz target for the client's side of a session: any byte stream a
// controller sends (the RegisterSession reply, late replies to skip, the
// Read Tag reply, a frame cut short) ends the exchange with a value or a
// failure that says why, never a read past what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources/ethernetip/cip/cip_client.hpp"
#include "sources/ethernetip/cip/cip_codec.hpp"
#include "test_support/fuzz_peer.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "cip_session_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::sources::ethernetip::cip;
    static kelm::core::test_support::FuzzPeer peer;
    static const TagPath path = *parse_tag_path("Program:Main.Station[2].Speed");
    peer.set_reply(data, size);
    // The peer ends every stream, so the deadline only guards a stuck run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto client = CipClient::connect("127.0.0.1:" + std::to_string(peer.port()), deadline);
    if (!client) {
        if (client.error().text.empty()) fault("connect failed without a text");
        return 0;
    }
    auto value = (*client)->read_tag(path, deadline);
    if (value) {
        if (value->data.size() > size) fault("value longer than the stream");
    } else if (value.error().text.empty()) {
        fault("read failed without a text");
    }
    (*client)->close(deadline);
    return 0;
}
