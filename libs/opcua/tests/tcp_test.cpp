/*
 * Checks the OPC UA binary transport from the bytes of a chunk up to a client channel on a real
 * socket. The first tests need no network: they split messages, put them back together, and check
 * headers, limits and sequence numbers. The later ones open a SecureChannel to a scripted peer
 * that runs on a thread of its own and answers frame by frame, so a script must read the client's
 * frames in the order they are sent. What a script records goes into locals of the test, which are
 * read once the server's destructor has joined that thread.
 */
#include "opcua/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "opcua/channel.hpp"
#include "opcua/services.hpp"
#include "opcua/status.hpp"

namespace kelm::opcua {
namespace {

// The byte at i is i * 7 modulo 256, for example 3 at i = 37, and the pattern repeats every 256
// bytes. A chunk body of 8168 bytes is no multiple of that, so full chunks that are swapped or
// dropped change the message and the comparison notices.
std::vector<std::uint8_t> message_of(std::size_t size) {
    std::vector<std::uint8_t> m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 7);
    return m;
}

// Runs encoded chunks through the receiving side: each is decoded and handed to one assembler,
// which answers with an error, with nothing while more chunks are due, or with the whole message.
// It returns at the first whole message and does not look at chunks after it.
UaResult<std::vector<std::uint8_t>> reassemble(const std::vector<std::vector<std::uint8_t>>& chunks,
                                               TransportLimits ours) {
    ChunkAssembler assembler(ours);
    for (const auto& bytes : chunks) {
        auto chunk = decode_secure_chunk(bytes);
        if (!chunk) return std::unexpected(chunk.error());
        auto whole = assembler.add(*chunk);
        if (!whole) return std::unexpected(whole.error());
        if (whole->has_value()) return std::move(**whole);
    }
    // Also the result for an empty list of chunks. Its status differs from the one the limit tests
    // expect, so a missing end is not mistaken for a refusal.
    return ua_fail(status::BadDecodingError, "no final chunk");
}

TEST(UaTcp, MessagesAreSplitAtTheBufferSizeAndPutBackTogether) {
    struct Case {
        const char* name;
        MessageType type;
        std::size_t size;
        std::size_t chunks;
    };
    // 8192-byte chunks carry 8192 - 24 body bytes for MSG.
    const std::vector<Case> cases = {
        {"empty", MessageType::message, 0, 1},
        {"one byte below a chunk", MessageType::message, 8167, 1},
        {"exactly one chunk", MessageType::message, 8168, 1},
        {"one byte more", MessageType::message, 8169, 2},
        {"many chunks", MessageType::message, 100000, 13},
        {"open request", MessageType::open, 20000, 3},
    };
    // An empty message still takes one chunk, as something has to carry the final mark. 100000
    // bytes fill 12 chunks of 8168, which is 98016, and leave 1984 for a thirteenth.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkingParams params;
        params.type = c.type;
        params.channel_id = 9;
        params.token_id = 4;
        params.request_id = 77;
        params.send_buffer_size = 8192;
        // Passed by reference: the first chunk takes this number and the variable is left at the
        // next free one, so 13 chunks use 10 to 22 and leave 23.
        std::uint32_t sequence = 10;
        const auto message = message_of(c.size);
        auto chunks = split_message(params, message, sequence);
        ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
        EXPECT_EQ(chunks->size(), c.chunks);
        EXPECT_EQ(sequence, 10 + c.chunks);
        for (std::size_t i = 0; i < chunks->size(); ++i) {
            const auto& bytes = (*chunks)[i];
            EXPECT_LE(bytes.size(), 8192u);
            auto chunk = decode_secure_chunk(bytes);
            ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
            // F marks the last chunk of a message and C one that has more behind it.
            EXPECT_EQ(chunk->header.chunk, i + 1 == chunks->size() ? 'F' : 'C');
            EXPECT_EQ(chunk->channel_id, 9u);
            EXPECT_EQ(chunk->sequence_number, 10 + i);
            EXPECT_EQ(chunk->request_id, 77u);
            // Chunks of an open message name the security policy in their header, where the others
            // carry the token id.
            if (c.type == MessageType::open) {
                EXPECT_EQ(chunk->policy_uri, kSecurityPolicyNone);
            } else {
                EXPECT_EQ(chunk->token_id, 4u);
            }
        }
        // Default limits must let the largest case through, 100000 bytes in 13 chunks.
        auto whole = reassemble(*chunks, TransportLimits{});
        ASSERT_TRUE(whole.has_value()) << whole.error().text();
        EXPECT_EQ(*whole, message);
    }
}

TEST(UaTcp, SendingRespectsThePeersMessageSizeAndChunkCount) {
    ChunkingParams params;
    params.send_buffer_size = 8192;
    params.max_message_size = 10000;
    std::uint32_t sequence = 1;
    // One byte above the limit of 10000, so the comparison itself is tested.
    auto too_big = split_message(params, message_of(10001), sequence);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().status, status::BadRequestTooLarge);
    // Zero means no limit on the size, which leaves the chunk count as the one reason to refuse:
    // 20000 bytes need three chunks and two are allowed.
    params.max_message_size = 0;
    params.max_chunk_count = 2;
    auto too_many = split_message(params, message_of(20000), sequence);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().status, status::BadRequestTooLarge);
    // A refused message must not use up sequence numbers. Nothing of it was sent, so the next
    // message would otherwise start after a gap, and a receiver that expects steps of one would
    // reject it.
    EXPECT_EQ(sequence, 1u);
}

TEST(UaTcp, ReassemblyStopsAtOurLimits) {
    ChunkingParams params;
    params.send_buffer_size = 8192;
    params.request_id = 1;
    std::uint32_t sequence = 1;
    auto chunks = split_message(params, message_of(30000), sequence);  // 4 chunks
    ASSERT_TRUE(chunks.has_value());
    struct Case {
        const char* name;
        TransportLimits ours;
        bool fits;
    };
    // The last two limits are the message size and the chunk count, and zero switches one off, so
    // each refusal has a single cause. The first case sits exactly on both limits, 30000 bytes in
    // 4 chunks, and must still fit.
    const std::vector<Case> cases = {
        {"within the limits", TransportLimits{65536, 65536, 30000, 4}, true},
        {"one chunk too many", TransportLimits{65536, 65536, 0, 3}, false},
        {"one byte too many", TransportLimits{65536, 65536, 29999, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = reassemble(*chunks, c.ours);
        EXPECT_EQ(whole.has_value(), c.fits);
        if (!c.fits) {
            EXPECT_EQ(whole.error().status, status::BadTcpMessageTooLarge);
        }
    }
}

TEST(UaTcp, AnAbortChunkEndsItsMessageWithThePeersStatus) {
    // An abort chunk's body is a status followed by a reason in text. It is built here as an
    // ordinary message of one chunk, whose fourth byte, the chunk letter, is then changed to A.
    Encoder body;
    body.status_code(status::BadResponseTooLarge);
    body.string(std::string_view("too big"));
    ChunkingParams params;
    params.request_id = 3;
    std::uint32_t sequence = 1;
    auto chunks = split_message(params, body.bytes(), sequence);
    ASSERT_TRUE(chunks.has_value());
    (*chunks)[0][3] = 'A';
    auto whole = reassemble(*chunks, TransportLimits{});
    ASSERT_FALSE(whole.has_value());
    // The caller gets the status the peer sent, not one of our own for a broken message.
    EXPECT_EQ(whole.error().status, status::BadResponseTooLarge);
    EXPECT_EQ(whole.error().message, "peer aborted the message: too big");
}

TEST(UaTcp, ChunkHeadersAreCheckedBeforeTheirBodyIsRead) {
    struct Case {
        const char* name;
        // Three letters of type, the chunk letter, then the size of the whole chunk with the low
        // byte first: 0x00 0x20 0x00 0x00 is 0x2000, or 8192.
        std::array<std::uint8_t, 8> header;
        StatusCode status;  // Good: accepted
    };
    const std::vector<Case> cases = {
        {"message at the limit", {'M', 'S', 'G', 'F', 0x00, 0x20, 0x00, 0x00}, status::Good},
        {"one byte above the limit", {'M', 'S', 'G', 'F', 0x01, 0x20, 0x00, 0x00}, status::BadTcpMessageTooLarge},
        {"2 GiB announced", {'M', 'S', 'G', 'C', 0xFF, 0xFF, 0xFF, 0x7F}, status::BadTcpMessageTooLarge},
        {"size below the header", {'M', 'S', 'G', 'F', 0x07, 0x00, 0x00, 0x00}, status::BadTcpMessageTypeInvalid},
        {"unknown type", {'X', 'Y', 'Z', 'F', 0x10, 0x00, 0x00, 0x00}, status::BadTcpMessageTypeInvalid},
        {"intermediate Hello", {'H', 'E', 'L', 'C', 0x10, 0x00, 0x00, 0x00}, status::BadTcpMessageTypeInvalid},
        {"unknown chunk letter", {'M', 'S', 'G', 'X', 0x10, 0x00, 0x00, 0x00}, status::BadTcpMessageTypeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is inclusive. Just the eight header bytes are passed in, so a verdict cannot
        // depend on a body, and a receiver can refuse before it makes room for one.
        auto header = read_chunk_header(c.header, 8192);
        if (c.status == status::Good) {
            EXPECT_TRUE(header.has_value());
        } else {
            ASSERT_FALSE(header.has_value());
            EXPECT_EQ(header.error().status, c.status);
        }
    }
}

TEST(UaTcp, HelloAndAcknowledgeRoundTripAndLimitsAreNegotiated) {
    const Hello hello{0, TransportLimits{65536, 32768, 1000000, 10}, "opc.tcp://h:4840/x"};
    const auto bytes = encode_hello(hello);
    // The decoders of Hello, Acknowledge and Error take the body alone, so the common header is
    // cut off first.
    auto back = decode_hello(std::span<const std::uint8_t>(bytes).subspan(kHeaderSize));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->endpoint_url, "opc.tcp://h:4840/x");
    EXPECT_EQ(back->limits.max_chunk_count, 10u);

    const Acknowledge ack{0, TransportLimits{16384, 8192, 500000, 0}};
    const auto ack_bytes = encode_acknowledge(ack);
    auto ack_back = decode_acknowledge(std::span<const std::uint8_t>(ack_bytes).subspan(kHeaderSize));
    ASSERT_TRUE(ack_back.has_value());
    // The peer has the smaller buffer in both directions, so its values are the ones expected. Our
    // own message size of 1000000 and chunk count of 10 do not appear in the result, because those
    // two fields limit what we send and come from the peer.
    const TransportLimits agreed = negotiate(hello.limits, *ack_back);
    EXPECT_EQ(agreed.send_buffer_size, 16384u);    // their receive buffer
    EXPECT_EQ(agreed.receive_buffer_size, 8192u);  // their send buffer
    EXPECT_EQ(agreed.max_message_size, 500000u);   // what the peer accepts
    EXPECT_EQ(agreed.max_chunk_count, 0u);         // no limit

    // The protocol requires buffers of at least 8192 bytes. The send buffer here is the same 8192
    // that was accepted above, so the receive buffer of 1024 is what gets this refused.
    const Acknowledge tiny{0, TransportLimits{1024, 8192, 0, 0}};
    const auto tiny_bytes = encode_acknowledge(tiny);
    EXPECT_FALSE(decode_acknowledge(std::span<const std::uint8_t>(tiny_bytes).subspan(kHeaderSize)).has_value());
}

TEST(UaTcp, SequenceNumbersGoUpByOne) {
    SequenceCheck check;
    // The first number is taken as it comes, and later ones are measured against it: 6 follows 5,
    // but 8 would leave out 7.
    EXPECT_TRUE(check.accept(5));
    EXPECT_TRUE(check.accept(6));
    EXPECT_FALSE(check.accept(8));
    // A fresh check, as the one above has already seen a gap. 4294967000 is 296 short of 2^32, and
    // so close to the end the count may start again at a small number, which need not be 0 or 1.
    SequenceCheck wrap;
    EXPECT_TRUE(wrap.accept(4294967000u));
    EXPECT_TRUE(wrap.accept(3));
}

// A listener on a loopback port that runs `serve` on the first connection.
class OneShotServer {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if accept has not been reached yet.
    explicit OneShotServer(std::function<void(int)> serve) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system pick a free one, so tests running side by
        // side do not collide. The number is read back after the bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // Started last, when the listener and port are set. The thread holds a pointer to this
        // object, which therefore has to stay where it is until the join.
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        });
    }
    ~OneShotServer() {
        // Waits for the script to finish, so every test has to connect once and must not leave the
        // script waiting for a frame. The join comes before the listener is closed because the
        // thread uses it, and it makes what the script stored visible to the test.
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/test"; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reads one whole frame as a blocking socket does.
std::vector<std::uint8_t> read_frame(int fd) {
    std::vector<std::uint8_t> head(8);
    // MSG_WAITALL keeps a header that arrives in pieces from being taken for a short one. If the
    // connection ends first, the result is empty, which scripts see as a frame that does not
    // decode.
    if (::recv(fd, head.data(), 8, MSG_WAITALL) != 8) return {};
    // The size counts the eight header bytes, so a frame of 28 has 20 more to read. The top byte
    // is cast first because shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t size = head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    head.resize(size);
    if (size > 8 && ::recv(fd, head.data() + 8, size - 8, MSG_WAITALL) != static_cast<ssize_t>(size - 8)) return {};
    return head;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), 0);
}

TEST(UaTcp, APeerAnnouncingAnOversizeChunkGetsAnErrorAndTheConnectionCloses) {
    // Declared outside the block so that they outlive the server whose script writes them. They
    // may be read only after the block, when the thread has been joined.
    std::vector<std::uint8_t> error_frame;
    bool closed_after = false;
    {
        OneShotServer server([&](int fd) {
            read_frame(fd);  // Hello
            write_all(fd, encode_acknowledge(Acknowledge{0, TransportLimits{8192, 8192, 0, 0}}));
            read_frame(fd);  // OpenSecureChannel
            // A header announcing far more than the 8192 bytes agreed, and nothing after it.
            write_all(fd, {'O', 'P', 'N', 'F', 0x00, 0x00, 0x00, 0x40});
            error_frame = read_frame(fd);
            char byte = 0;
            // recv returns 0 when the other side has closed the connection in an orderly way, so
            // the error frame was the last thing the client sent.
            closed_after = ::recv(fd, &byte, 1, 0) == 0;
        });
        const auto started = std::chrono::steady_clock::now();
        auto channel = SecureChannel::open(server.url(), ChannelOptions{}, started + std::chrono::seconds(10));
        ASSERT_FALSE(channel.has_value());
        EXPECT_EQ(channel.error().status, status::BadTcpMessageTooLarge);
        EXPECT_EQ(channel.error().message, "peer announced a 1073741824 byte chunk, above the negotiated 8192 bytes");
        // Refused on the header: no wait for a body that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }  // the server has finished with the connection
    // Eight header bytes and four of status are the least an error message can have. The check
    // also stops the test before an empty frame is indexed.
    ASSERT_GE(error_frame.size(), 12u);
    EXPECT_EQ(std::string(error_frame.begin(), error_frame.begin() + 4), "ERRF");
    auto error = decode_error(std::span<const std::uint8_t>(error_frame).subspan(kHeaderSize));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error, status::BadTcpMessageTooLarge);
    EXPECT_TRUE(closed_after);
}

// A token the server gives no lifetime, or nearly none, is renewed a second
// later at the soonest: a renewal before every request would go on for the
// channel's whole life.
TEST(UaTcp, ATokenOfLittleLifetimeIsNotRenewedAtOnce) {
    // Milliseconds: none at all, the smallest possible and a very short one.
    for (const std::uint32_t lifetime : {0u, 1u, 10u}) {
        SCOPED_TRACE(lifetime);
        OneShotServer server([&](int fd) {
            read_frame(fd);  // Hello
            write_all(fd, encode_acknowledge(Acknowledge{0, TransportLimits{65536, 65536, 0, 0}}));
            const auto open = read_frame(fd);
            auto chunk = decode_secure_chunk(open);
            if (!chunk) return;
            OpenSecureChannelResponse response;
            response.token.channel_id = 1;
            response.token.token_id = 1;
            response.token.revised_lifetime = lifetime;
            response.server_nonce.bytes = std::vector<std::uint8_t>{};
            ChunkingParams params;
            params.type = MessageType::open;
            params.channel_id = 1;
            // The answer has to carry the id of the client's own request, which is why the script
            // decodes the open request rather than just reading past it.
            params.request_id = chunk->request_id;
            std::uint32_t sequence = 1;
            auto chunks = split_message(params, encode_message(type_id::OpenSecureChannelResponse, response), sequence);
            if (chunks)
                for (const auto& c : *chunks) write_all(fd, c);
            char byte = 0;
            (void)::recv(fd, &byte, 1, 0);  // until the client closes
        });
        // Declared after the server and so destroyed before it. That ends the connection and with
        // it the script's last recv, which the server's destructor waits for.
        auto channel = SecureChannel::open(server.url(), ChannelOptions{},
                                           std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(channel.has_value()) << channel.error().text();
        // The lifetime is reported as the server gave it, even zero. What is held back is the
        // moment of renewal.
        EXPECT_EQ((*channel)->revised_lifetime(), std::chrono::milliseconds(lifetime));
        EXPECT_FALSE((*channel)->renew_due());
    }
}

// Answers a client's Hello and OpenSecureChannel on channel 1; the
// sequence numbers of what the server writes go on from `sequence`.
bool open_for_client(int fd, std::uint32_t& sequence) {
    read_frame(fd);  // Hello
    write_all(fd, encode_acknowledge(Acknowledge{0, TransportLimits{65536, 65536, 0, 0}}));
    auto open = decode_secure_chunk(read_frame(fd));
    // The caller's script then returns and the connection closes, so a failed handshake does not
    // leave the test hanging.
    if (!open) return false;
    OpenSecureChannelResponse response;
    response.token.channel_id = 1;
    response.token.token_id = 1;
    // Ten minutes, far beyond the ten-second deadline of the test, so that no renewal slips in
    // between the requests the script expects.
    response.token.revised_lifetime = 600000;
    response.server_nonce.bytes = std::vector<std::uint8_t>{};
    ChunkingParams params{.type = MessageType::open, .channel_id = 1, .request_id = open->request_id};
    auto chunks = split_message(params, encode_message(type_id::OpenSecureChannelResponse, response), sequence);
    if (!chunks) return false;
    for (const auto& c : *chunks) write_all(fd, c);
    return true;
}

void answer_read(int fd, std::uint32_t request_id, std::uint32_t& sequence) {
    // Channel and token are the ones open_for_client handed out. The sequence must be the same
    // variable as there, since numbers that started again would be refused before the request id
    // matters.
    ChunkingParams params{.type = MessageType::message, .channel_id = 1, .token_id = 1, .request_id = request_id};
    auto chunks = split_message(params, encode_message(type_id::ReadResponse, ReadResponse{}), sequence);
    if (chunks)
        for (const auto& c : *chunks) write_all(fd, c);
}

// What a call keeps of answers to other requests while it waits: one
// answer for each request sent beside it, and nothing the peer makes up,
// which would otherwise pile up for as long as the call waits.
TEST(UaTcp, AWaitingCallKeepsOnlyAnswersToRequestsThatWereSent) {
    // What the peer writes ahead of the answer the call is waiting for.
    enum class Before { request_sent_beside, request_never_sent, same_request_twice };
    struct Case {
        const char* name;
        Before before;
        bool call_answered;
    };
    const Case cases[] = {
        {"an answer to the request sent beside the call", Before::request_sent_beside, true},
        {"an answer to a request never sent", Before::request_never_sent, false},
        {"the request beside it answered twice", Before::same_request_twice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string after_answers;
        {
            OneShotServer server([&](int fd) {
                std::uint32_t sequence = 1;
                if (!open_for_client(fd, sequence)) return;
                // The order in which the test sends them: first the request beside the call, then
                // the call's own. Both are read before anything is answered, so the extra answers
                // meet a call that has already been sent.
                auto beside = decode_secure_chunk(read_frame(fd));
                auto awaited = decode_secure_chunk(read_frame(fd));
                if (!beside || !awaited) return;
                if (c.before == Before::request_never_sent) {
                    // Far from the ids of the two requests on this channel, so it matches neither.
                    answer_read(fd, awaited->request_id + 1000, sequence);
                } else {
                    answer_read(fd, beside->request_id, sequence);
                    // The first answer settled that request, so the second counts as one to a
                    // request that was not sent.
                    if (c.before == Before::same_request_twice) answer_read(fd, beside->request_id, sequence);
                }
                // Written in all three cases. In the refused ones the call must fail on the
                // earlier answer, although its own follows right behind.
                answer_read(fd, awaited->request_id, sequence);
                const auto next = read_frame(fd);
                if (next.size() >= 4) after_answers.assign(next.begin(), next.begin() + 4);
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto channel = SecureChannel::open(server.url(), ChannelOptions{}, deadline);
            ASSERT_TRUE(channel.has_value()) << channel.error().text();
            // Returns the request's id without waiting for the answer, which leaves one request
            // open while the call below runs.
            auto beside = (*channel)->send_request(type_id::ReadRequest, {}, deadline);
            ASSERT_TRUE(beside.has_value());
            auto answered = (*channel)->call(type_id::ReadRequest, {}, deadline);
            if (c.call_answered) {
                ASSERT_TRUE(answered.has_value()) << answered.error().text();
                // The call met this answer first and set it aside, so it is handed out now under
                // the id of the request sent beside it.
                auto kept = (*channel)->receive_response(deadline);
                ASSERT_TRUE(kept.has_value()) << kept.error().text();
                EXPECT_EQ(kept->first, *beside);
                EXPECT_EQ(kept->second.type, type_id::ReadResponse);
            } else {
                ASSERT_FALSE(answered.has_value());
                EXPECT_EQ(answered.error().status, status::BadUnknownResponse);
                EXPECT_EQ(answered.error().message, "answer to a request that was not sent");
                // The refusal costs the whole channel and not just this call.
                EXPECT_FALSE((*channel)->is_open());
            }
            (*channel)->close(deadline);
        }
        // The peer is told why before the connection closes.
        EXPECT_EQ(after_answers, c.call_answered ? "CLOF" : "ERRF");
    }
}

}  // namespace
}  // namespace kelm::opcua
