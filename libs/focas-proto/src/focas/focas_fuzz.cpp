// Feeds arbitrary bytes through every decoder a peer's bytes reach: the
// frame, its sub-packets and the answer decoders.
#include <cstddef>
#include <cstdint>

#include "focas/codec.hpp"
#include "focas/functions.hpp"

using namespace kelm::focas;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto frame = decode_frame(bytes);
    // Input that isn't a valid frame is used as a bare payload, so the sub-packet decoders are
    // reached without first having to find a valid frame header.
    const ByteView payload = frame ? ByteView(frame->payload) : bytes;
    auto bodies = split_subpackets(payload);
    if (!bodies) {
        return 0;
    }
    for (const auto& body : *bodies) {
        (void)decode_request_subpacket(body);
        auto answer = decode_response_subpacket(body);
        if (!answer) {
            continue;
        }
        // The decoder parameters come from the answer's own header, so the input varies them too:
        // function 0x00010030 gives max_axis 1, no diagnosis and a text length of 48, while cls %
        // 3 covers the three value sizes.
        const ByteView d(answer->data);
        (void)parse_sysinfo(d);
        (void)parse_statinfo(d);
        (void)parse_scaled_values(d, "position");
        (void)parse_axis_names(d);
        (void)parse_macro_values(d, 1);
        (void)parse_param_data(d, (answer->function & 1) != 0, static_cast<std::uint16_t>(answer->function >> 16), 3);
        (void)parse_alarm_messages(d, static_cast<std::uint16_t>(answer->function & 0xff), true);
        (void)parse_program_entries(d);
        (void)parse_pmc_values(d, 0, static_cast<std::uint8_t>(answer->cls % 3));
        (void)parse_executing_block(d);
        (void)parse_program_name(d);
    }
    return 0;
}
