#include "focas/codec.hpp"

#include <gtest/gtest.h>

#include "focas/test_support.hpp"

namespace kelm::focas {
namespace {

using test::hex;

TEST(FocasCodec, EncodesHeaderAndPayloadBigEndian) {
    auto bytes = encode_frame(FocasFrame{1, FrameKind::open_request(), {0x00, 0x02}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, hex("a0 a0 a0 a0 00 01 01 01 00 02 00 02"));
    auto decoded = decode_frame(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, FrameKind::open_request());
    EXPECT_EQ(decoded->payload, hex("00 02"));
}

TEST(FocasCodec, KindWords) {
    const std::pair<FrameKind, std::uint16_t> kinds[] = {
        {FrameKind::open_request(), 0x0101},  {FrameKind::open_response(), 0x0102},
        {FrameKind::close_request(), 0x0201}, {FrameKind::close_response(), 0x0202},
        {FrameKind::data_request(), 0x2101},  {FrameKind::data_response(), 0x2102},
    };
    for (const auto& [kind, word] : kinds) {
        EXPECT_EQ(kind_word(kind), word);
        EXPECT_EQ(FrameKind::from_word(word), kind);
    }
}

TEST(FocasCodec, UnknownKindRoundTripsUnchanged) {
    const Bytes bytes = hex("a0 a0 a0 a0 00 02 7f 01 00 00");
    auto frame = decode_frame(bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind.tag, FrameKindTag::Other);
    EXPECT_EQ(kind_word(frame->kind), 0x7f01);
    EXPECT_EQ(frame->version, 2);
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_EQ(encode_frame(*frame).value(), bytes);
}

TEST(FocasCodec, DecodeFailures) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {"three bytes", hex("a0 a0 a0"), "frame shorter than its header"},
        {"five bytes with magic", hex("a0 a0 a0 a0 00"), "frame shorter than its header"},
        {"five bytes without magic", hex("00 a0 a0 a0 00"), "frame does not start with a0 a0 a0 a0"},
        {"bad magic", hex("a0 a0 a0 00 00 01 21 02 00 00"), "frame does not start with a0 a0 a0 a0"},
        {"extra bytes", hex("a0 a0 a0 a0 00 01 21 02 00 00 01 02"),
         "payload length 0 does not match the 2 bytes received"},
        {"short payload", hex("a0 a0 a0 a0 00 01 21 02 00 05 01 02"),
         "payload length 5 does not match the 2 bytes received"},
    };
    for (const auto& c : cases) {
        auto frame = decode_frame(c.bytes);
        ASSERT_FALSE(frame) << c.name;
        EXPECT_EQ(frame.error().message(), c.message) << c.name;
    }
}

TEST(FocasCodec, PayloadLimit) {
    FocasFrame largest{1, FrameKind::data_request(), Bytes(65535, 0x55)};
    auto bytes = encode_frame(largest);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 10u + 65535u);
    EXPECT_EQ((*bytes)[8], 0xff);
    EXPECT_EQ((*bytes)[9], 0xff);
    EXPECT_EQ(decode_frame(*bytes).value(), largest);

    auto too_large = encode_frame(FocasFrame{1, FrameKind::data_request(), Bytes(65536, 0)});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, CodecError::Kind::PayloadTooLarge);
    EXPECT_EQ(too_large.error().message(), "payload of 65536 bytes does not fit the 16-bit frame length");
}

TEST(FocasCodec, ReadsExactlyOneFrameFromAStream) {
    Bytes two = hex("a0 a0 a0 a0 00 02 21 02 00 03 01 02 03 a0 a0 a0 a0 00 02 02 02 00 00");
    test::MemoryStream stream(two);
    Bytes buffer = hex("ff ff");
    auto frame = read_focas_frame(stream, buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, hex("01 02 03"));
    EXPECT_EQ(buffer, Bytes(two.begin(), two.begin() + 13));
    EXPECT_EQ(stream.consumed(), 13u);
    auto second = read_focas_frame(stream, buffer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, FrameKind::close_response());
    EXPECT_EQ(stream.consumed(), two.size());
}

TEST(FocasCodec, StreamFailures) {
    test::MemoryStream short_header(hex("a0 a0 a0 a0 00 02"));
    Bytes buffer;
    auto early = read_focas_frame(short_header, buffer);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "I/O error: early eof");

    test::MemoryStream bad_magic(hex("00 00 00 00 00 02 21 02 00 04 01 02 03 04"));
    auto bad = read_focas_frame(bad_magic, buffer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Protocol error: frame does not start with a0 a0 a0 a0");
    EXPECT_EQ(bad_magic.consumed(), 10u);
    EXPECT_EQ(buffer.size(), 10u);

    test::MemoryStream short_payload(hex("a0 a0 a0 a0 00 02 21 02 00 04 01 02"));
    auto cut = read_focas_frame(short_payload, buffer);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "I/O error: early eof");
}

TEST(FocasCodec, SplitSubpackets) {
    struct Case {
        Bytes payload;
        std::optional<std::string> error;
        std::vector<Bytes> bodies;
    };
    const Case cases[] = {
        {hex("00 00"), std::nullopt, {}},
        {hex("00"), "malformed sub-packet: no sub-packet count", {}},
        {hex("00 02 00 02"), "malformed sub-packet: sub-packet length missing", {}},
        {hex("00 01 00 01"), "malformed sub-packet: sub-packet longer than the frame", {}},
        {hex("00 01 00 05 00"), "malformed sub-packet: sub-packet longer than the frame", {}},
        {hex("00 01 00 02 ff ff"), std::nullopt, {Bytes{}}},
        {hex("00 02 00 03 07 00 04 08 09"), std::nullopt, {hex("07"), hex("08 09")}},
    };
    for (const auto& c : cases) {
        auto split = split_subpackets(c.payload);
        if (c.error) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(split) << split.error().message();
        ASSERT_EQ(split->size(), c.bodies.size());
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            EXPECT_EQ(Bytes((*split)[i].begin(), (*split)[i].end()), c.bodies[i]);
        }
    }
}

TEST(FocasCodec, JoinSubpacketsLimits) {
    const std::vector<Bytes> largest = {Bytes(65533, 1)};
    auto joined = join_subpackets(std::span<const Bytes>(largest));
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)[0], 0x00);
    EXPECT_EQ((*joined)[1], 0x01);
    EXPECT_EQ((*joined)[2], 0xff);
    EXPECT_EQ((*joined)[3], 0xff);

    const std::vector<Bytes> too_large = {Bytes(65534, 1)};
    auto refused = join_subpackets(std::span<const Bytes>(too_large));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CodecError::Kind::PayloadTooLarge);
    EXPECT_EQ(refused.error().first, 65534u);
}

TEST(FocasCodec, RequestSubpacketLayout) {
    RequestSubPacket call;
    call.cls = 2;
    call.function = 0x00018001;
    call.args[0] = 100;
    call.args[1] = -1;
    call.args[4] = 8;
    call.payload = hex("de ad");
    const Bytes body = encode_request_subpacket(call);
    EXPECT_EQ(body, hex("00 02 00 01 80 01 00 00 00 64 ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 08 de ad"));
    EXPECT_EQ(decode_request_subpacket(body).value(), call);

    auto exact = decode_request_subpacket(Bytes(26, 0));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->payload.empty());
    auto short_body = decode_request_subpacket(Bytes(25, 0));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().message(), "malformed sub-packet: request sub-packet shorter than 26 bytes");
}

TEST(FocasCodec, ResponseSubpacketLayout) {
    ResponseSubPacket answer{1, 0x00010018, 0, hex("01 02 03")};
    const Bytes body = encode_response_subpacket(answer).value();
    EXPECT_EQ(body, hex("00 01 00 01 00 18 00 00 00 00 00 00 00 03 01 02 03"));
    EXPECT_EQ(decode_response_subpacket(body).value(), answer);

    // A non-zero result carries no data, whatever the length word says.
    auto failed = decode_response_subpacket(hex("00 01 00 01 00 18 00 05 00 00 00 00 01 2c"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, 5);
    EXPECT_TRUE(failed->data.empty());
    auto overlong = decode_response_subpacket(hex("00 01 00 01 00 18 00 00 00 00 00 00 01 2c"));
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error().message(), "malformed sub-packet: payload longer than its sub-packet");
    auto short_body = decode_response_subpacket(Bytes(13, 0));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().message(), "malformed sub-packet: response sub-packet shorter than 14 bytes");

    auto negative = decode_response_subpacket(hex("00 01 00 01 00 18 ff f8 00 00 00 00 00 00"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->result, -8);

    ResponseSubPacket too_large{1, 1, 0, Bytes(65536, 0)};
    EXPECT_EQ(encode_response_subpacket(too_large).error().kind, CodecError::Kind::PayloadTooLarge);
}

}  // namespace
}  // namespace kelm::focas
