// Encoding of the requests and decoding of the replies. Replies come from the
// network: every length is checked before it is used.
#include "sources/ethernetip/cip/cip_codec.hpp"

#include <fmt/format.h>

namespace kelm::sources::ethernetip::cip {
namespace {

void put_u8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Lowest byte first, whatever the byte order of the host: 0x11223344 goes out as 44 33 22 11.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bounds-checked little-endian reader over a reply.
class Reader {
public:
    // Borrows the buffer without copying it, so the buffer must outlive the reader and all
    // pointers from here().
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Cannot wrap around: each advance is checked against it first, which keeps pos_ at or below
    // size_.
    std::size_t left() const { return size_ - pos_; }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    std::optional<std::uint8_t> u8() {
        if (left() < 1) return std::nullopt;
        return data_[pos_++];
    }
    // Gives nothing and stays where it is when too few bytes are left; u8 and u32 do the same.
    std::optional<std::uint16_t> u16() {
        if (left() < 2) return std::nullopt;
        const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (left() < 4) return std::nullopt;
        std::uint32_t v = 0;
        // Widened before the shift, since a byte of 0x80 or more moved up by 24 bits would not fit
        // a signed int.
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return v;
    }
    // Points one past the last byte when nothing is left, so it is to be used together with
    // left().
    const std::uint8_t* here() const { return data_ + pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Keeps control bytes and non-ASCII bytes out of error texts: the byte 0xC3 becomes "\xc3". It
// goes through unsigned char because plain char may be signed.
std::string char_text(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) return std::string(1, c);
    return fmt::format("\\x{:02x}", b);
}

bool symbol_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool symbol_char(char c) {
    return symbol_start(c) || (c >= '0' && c <= '9');
}

// Writes a type byte, the length, the characters and, after an odd length, a zero that the length
// does not count. "Speed" becomes 91 05 53 70 65 65 64 00. The length has one byte, so the caller
// must have refused names above 255.
void put_symbol(Bytes& out, std::string_view symbol) {
    put_u8(out, 0x91);
    put_u8(out, static_cast<std::uint8_t>(symbol.size()));
    out.insert(out.end(), symbol.begin(), symbol.end());
    if (symbol.size() % 2 != 0) put_u8(out, 0);
}

// Picks the shortest of three forms: 5 becomes 28 05, 300 becomes 29 00 2C 01, and 70000 becomes
// 2A 00 70 11 01 00. Each has an even size, which keeps the path countable in words.
void put_element(Bytes& out, std::uint32_t index) {
    if (index <= 0xFF) {
        put_u8(out, 0x28);
        put_u8(out, static_cast<std::uint8_t>(index));
    } else if (index <= 0xFFFF) {
        put_u8(out, 0x29);
        put_u8(out, 0);
        put_u16(out, static_cast<std::uint16_t>(index));
    } else {
        put_u8(out, 0x2A);
        put_u8(out, 0);
        put_u32(out, index);
    }
}

// Words the general status codes a controller answers most often.
std::string_view status_name(std::uint8_t status) {
    switch (status) {
        case 0x01: return "connection failure";
        case 0x04: return "path segment error";
        case 0x05: return "path destination unknown";
        case 0x08: return "service not supported";
        case 0x0A: return "attribute list error";
        case 0x13: return "not enough data";
        case 0x1E: return "embedded service error";
        case 0x26: return "path size invalid";
        default: return "general error";
    }
}

// Checks the header and returns a reader over the payload alone. It ends where the header's length
// says, so bytes after that are never read as part of the reply.
Result<Reader> encapsulated_data(const std::uint8_t* data, std::size_t size, std::uint16_t command) {
    auto header = decode_header(data, size);
    if (!header) return std::unexpected(header.error());
    if (header->command != command)
        return fail(fmt::format("unexpected reply command 0x{:04x} (expected 0x{:04x})", header->command, command));
    if (header->status != 0) return fail(fmt::format("encapsulation status 0x{:08x}", header->status));
    // The subtraction cannot wrap, because decode_header has already refused anything shorter than
    // a header.
    if (size - kEncapHeaderSize < header->length) return fail("truncated reply");
    return Reader(data + kEncapHeaderSize, header->length);
}

}  // namespace

// Parses and encodes in one pass from left to right: members divided by ".", each with an optional
// list of up to three indexes. "Program:Main.Speed[3]" gives segments of 14, 8 and 2 bytes, so 24
// bytes or 12 words. On an error the partly built path is dropped.
Result<TagPath> parse_tag_path(std::string_view name) {
    if (name.empty()) return fail("tag name is empty");
    TagPath path;
    std::size_t i = 0;
    bool first = true;
    while (true) {
        const std::size_t start = i;
        if (i >= name.size() || !symbol_start(name[i])) {
            // A member was due here but the text ended or went on with a separator, as in "a.",
            // "a..b" or ".a".
            if (i >= name.size() || name[i] == '.' || name[i] == '[') return fail("empty member in tag name");
            return fail(fmt::format("invalid character '{}' in tag name", char_text(name[i])));
        }
        // Only the first member may carry a scope ("Program:Main").
        while (i < name.size() && (symbol_char(name[i]) || (first && name[i] == ':'))) ++i;
        const std::string_view symbol = name.substr(start, i - start);
        if (symbol.size() > 255) return fail("member name too long in tag name");
        // back() is valid because the start check above guarantees at least one character. This
        // refuses a scope without a name, such as "Program:".
        if (symbol.back() == ':') return fail("empty member in tag name");
        put_symbol(path.encoded, symbol);
        first = false;
        if (i < name.size() && name[i] == '[') {
            ++i;
            int count = 0;
            while (true) {
                std::uint64_t value = 0;
                const std::size_t digits = i;
                while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
                    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
                    // Tested after each digit, so the 64-bit value cannot overflow however long
                    // the number is. 4294967295 passes and 4294967296 is refused.
                    if (value > 0xFFFFFFFFull) return fail("invalid index in tag name");
                    ++i;
                }
                // No digit was read: "a[" is unterminated, while "a[]" and "a[1,]" have an invalid
                // index.
                if (i == digits) {
                    if (i >= name.size()) return fail("unterminated index in tag name");
                    return fail("invalid index in tag name");
                }
                if (++count > 3) return fail("too many indexes in tag name");
                put_element(path.encoded, static_cast<std::uint32_t>(value));
                if (i >= name.size()) return fail("unterminated index in tag name");
                if (name[i] == ',') {
                    ++i;
                    continue;
                }
                if (name[i] != ']') return fail(fmt::format("invalid character '{}' in tag name", char_text(name[i])));
                ++i;
                break;
            }
        }
        if (i == name.size()) break;
        // After a member or its closing bracket only "." may follow, so "a[1]b" and "a[1][2]" are
        // both refused.
        if (name[i] != '.') return fail(fmt::format("invalid character '{}' in tag name", char_text(name[i])));
        ++i;
    }
    // The path size is counted in 16-bit words in a single byte.
    if (path.encoded.size() > 2 * 255) return fail("tag name too long");
    return path;
}

// Writes the fields in wire order, 24 bytes in all; decode_header reads them in the same order, so
// the two must change together.
Bytes encode_header(const EncapHeader& header) {
    Bytes out;
    out.reserve(kEncapHeaderSize);
    put_u16(out, header.command);
    put_u16(out, header.length);
    put_u32(out, header.session);
    put_u32(out, header.status);
    put_u64(out, header.context);
    put_u32(out, header.options);
    return out;
}

Result<EncapHeader> decode_header(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    // The reads below take 24 bytes and use their results unchecked, so a short buffer has to be
    // refused first. Whether the payload named by `length` is present is left to the caller.
    if (size < kEncapHeaderSize) return fail("truncated reply");
    EncapHeader h;
    h.command = *r.u16();
    h.length = *r.u16();
    h.session = *r.u32();
    h.status = *r.u32();
    // The context is read as two halves, the low one first, which matches the byte order of
    // put_u64.
    const auto lo = *r.u32();
    const auto hi = *r.u32();
    h.context = lo | (static_cast<std::uint64_t>(hi) << 32);
    h.options = *r.u32();
    return h;
}

Bytes encode_register_session(std::uint64_t context) {
    // The length counts only what follows the header: the two 16-bit fields below.
    EncapHeader h{.command = kRegisterSession, .length = 4, .context = context};
    Bytes out = encode_header(h);
    put_u16(out, 1);  // protocol version
    put_u16(out, 0);  // option flags
    return out;
}

Bytes encode_unregister_session(std::uint32_t session, std::uint64_t context) {
    return encode_header(EncapHeader{.command = kUnRegisterSession, .session = session, .context = context});
}

// Builds three layers from the inside out, because each outer layer states the size of the one
// within: the Read Tag, the Unconnected Send around it, and the encapsulated frame. For "Speed"
// they take 12, 26 and 42 bytes, and the header brings the frame to 66.
Bytes encode_read_tag_request(std::uint32_t session, std::uint64_t context, const TagPath& path) {
    // The embedded Read Tag of one element.
    Bytes read;
    put_u8(read, kReadTagService);
    // The path size in words. parse_tag_path yields an even size of at most 510 bytes, so halving
    // loses nothing and the result fits one byte.
    put_u8(read, static_cast<std::uint8_t>(path.encoded.size() / 2));
    read.insert(read.end(), path.encoded.begin(), path.encoded.end());
    // The number of elements to read: an indexed tag gives the one element it names, not the rest
    // of the array.
    put_u16(read, 1);

    // Unconnected Send to the Connection Manager (class 6, instance 1).
    Bytes send;
    put_u8(send, kUnconnectedSendService);
    // The size in words of the four path bytes that follow.
    put_u8(send, 2);
    for (std::uint8_t b : {0x20, 0x06, 0x24, 0x01}) put_u8(send, b);
    put_u8(send, 0x0A);  // priority and tick time: 1024 ms ticks
    put_u8(send, 0x05);  // about 5 s for the controller to answer
    // Counts the embedded request alone, without a pad byte that may follow it.
    put_u16(send, static_cast<std::uint16_t>(read.size()));
    send.insert(send.end(), read.begin(), read.end());
    if (read.size() % 2 != 0) put_u8(send, 0);
    put_u8(send, 1);  // route path: one word
    put_u8(send, 0);
    put_u8(send, 0x01);  // backplane port
    put_u8(send, 0x00);  // slot 0

    Bytes body;
    put_u32(body, 0);  // interface handle: CIP
    put_u16(body, 0);  // the Unconnected Send carries its own time-out
    // Two items follow: an address item, empty because no connection is used, and the data item
    // with the request.
    put_u16(body, 2);
    put_u16(body, kNullAddressItem);
    put_u16(body, 0);
    put_u16(body, kUnconnectedDataItem);
    put_u16(body, static_cast<std::uint16_t>(send.size()));
    body.insert(body.end(), send.begin(), send.end());

    // With a path from parse_tag_path the body is at most 544 bytes, so narrowing the sizes to 16
    // bits loses nothing.
    Bytes out = encode_header(EncapHeader{.command = kSendRRData,
                                          .length = static_cast<std::uint16_t>(body.size()),
                                          .session = session,
                                          .context = context});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The session handle is in the header itself, so the payload is not looked at.
Result<std::uint32_t> decode_register_reply(const std::uint8_t* data, std::size_t size) {
    auto header = decode_header(data, size);
    if (!header) return std::unexpected(header.error());
    if (header->command != kRegisterSession)
        return fail(
            fmt::format("unexpected reply command 0x{:04x} (expected 0x{:04x})", header->command, kRegisterSession));
    if (header->status != 0) return fail(fmt::format("session registration refused (status 0x{:08x})", header->status));
    // Zero is refused because the client uses it for "no session": close() would then skip the
    // unregistration.
    if (header->session == 0) return fail("session registration gave no session handle");
    return header->session;
}

// Unwraps the reply in the order it was nested: encapsulation header, item list, CIP reply header,
// data type, value. Each length is checked against the bytes that are there before the next layer
// is opened.
Result<TagValue> decode_read_tag_reply(const std::uint8_t* data, std::size_t size) {
    auto body = encapsulated_data(data, size, kSendRRData);
    if (!body) return std::unexpected(body.error());
    Reader& r = *body;
    // Passes over the interface handle (4 bytes) and the time-out (2 bytes).
    if (!r.skip(6)) return fail("truncated reply");
    const auto items = r.u16();
    if (!items) return fail("truncated reply");
    std::optional<Reader> message;
    for (std::uint16_t n = 0; n < *items; ++n) {
        const auto type = r.u16();
        const auto length = r.u16();
        if (!type || !length || r.left() < *length) return fail("truncated reply");
        // The first data item is the reply; items of other types and further data items are passed
        // over. The reader ends with the item, so the value cannot run into what comes after it.
        if (*type == kUnconnectedDataItem && !message) message.emplace(r.here(), *length);
        r.skip(*length);
    }
    if (!message) return fail("reply carries no unconnected data item");
    Reader& m = *message;
    const auto service = m.u8();
    const auto reserved = m.u8();
    const auto status = m.u8();
    const auto extra_words = m.u8();
    if (!service || !reserved || !status || !extra_words) return fail("truncated reply");
    std::optional<std::uint16_t> extended;
    if (*extra_words > 0) {
        // A second reader looks at the first extended word, so `m` stays put and the skip below
        // can step over all the words at once, however many there are.
        Reader ext(m.here(), m.left());
        extended = ext.u16();
    }
    if (!m.skip(std::size_t{*extra_words} * 2)) return fail("truncated reply");
    // A refused Unconnected Send answers for itself (0xD2); a delivered one
    // carries the Read Tag reply.
    if (*service != (kReadTagService | 0x80) && *service != (kUnconnectedSendService | 0x80))
        return fail(fmt::format("unexpected reply service 0x{:02x}", *service));
    // 0x06 (partial transfer) still carries the type of a large value.
    if (*status != 0 && !(*status == 0x06 && *service == (kReadTagService | 0x80))) {
        // The code is always given as a number, since status_name has only "general error" for
        // codes it does not list.
        if (extended)
            return fail(fmt::format("CIP error 0x{:02x} ({}), extended status 0x{:04x}", *status, status_name(*status),
                                    *extended));
        return fail(fmt::format("CIP error 0x{:02x} ({})", *status, status_name(*status)));
    }
    // An Unconnected Send that reports success but brings no Read Tag reply has no value to give.
    if (*service != (kReadTagService | 0x80)) return fail("reply carries no tag value");
    const auto type = m.u16();
    if (!type) return fail("reply carries no data type");
    TagValue value;
    switch (*type) {
        case 0x00C1: value.type = PlcValueType::boolean; break;
        case 0x00C2: value.type = PlcValueType::sint; break;
        case 0x00C3: value.type = PlcValueType::int16; break;
        case 0x00C4: value.type = PlcValueType::dint; break;
        case 0x00C5: value.type = PlcValueType::lint; break;
        case 0x00CA: value.type = PlcValueType::real; break;
        case 0x00D3: value.type = PlcValueType::dword; break;
        case kStructureType: {
            // For a structure the type is followed by a 16-bit handle, which must be taken off
            // before the rest counts as data.
            const auto handle = m.u16();
            if (!handle) return fail("reply carries no structure handle");
            value.type = PlcValueType::structure;
            value.structure_handle = *handle;
            break;
        }
        default: return fail(fmt::format("unsupported data type 0x{:04x}", *type));
    }
    // Copies all that is left, so the value outlives the frame. The bytes stay in wire order, and
    // their number is not compared with the type here; it may be 0.
    value.data.assign(m.here(), m.here() + m.left());
    return value;
}

}  // namespace kelm::sources::ethernetip::cip
