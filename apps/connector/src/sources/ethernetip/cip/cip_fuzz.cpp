// Fuzz target for the decoders of controller replies: any bytes either decode
// or fail with a message, and a decoded value never reaches past the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sources/ethernetip/cip/cip_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::sources::ethernetip::cip;
    if (auto value = decode_read_tag_reply(data, size)) {
        if (value->data.size() > size) {
            std::fprintf(stderr, "cip_fuzz: value longer than the reply\n");
            std::abort();
        }
    } else if (value.error().message.empty()) {
        std::fprintf(stderr, "cip_fuzz: failure without a message\n");
        std::abort();
    }
    if (auto session = decode_register_reply(data, size); session && *session == 0) {
        std::fprintf(stderr, "cip_fuzz: session handle 0 accepted\n");
        std::abort();
    }
    return 0;
}
