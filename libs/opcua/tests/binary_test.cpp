/*
 * Tests the OPC UA binary Encoder and Decoder against byte sequences written out as hex text,
 * along with DateTime conversion and status names. One table pairs Variant values with their wire
 * bytes and is checked in both directions. Further tables feed the Decoder malformed, deeply
 * nested or oversized input and expect a particular status. The budget tests give the Decoder a
 * small element allowance, so that a few bytes are enough to exceed it.
 */
#include "opcua/binary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "opcua/status.hpp"

namespace kelm::opcua {
namespace {

// Drops the spaces, then converts digits in pairs: "04 FE FF" gives 4, 254, 255. A single digit
// left at the end is ignored, so table entries need two digits per byte.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Turns bytes into spaced uppercase hex, so a failed comparison prints something that can be held
// against the table.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        static const char* digits = "0123456789ABCDEF";
        if (i) out << ' ';
        out << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
    }
    return out.str();
}

struct RoundTrip {
    const char* name;
    Variant value;
    // The Variant's bytes as the encoding rules lay them out.
    const char* wire;
};

// On the wire the first three fields are little-endian and the last eight bytes keep their order:
// 0x72962B91 becomes 91 2B 96 72, 0xFA75 becomes 75 FA, and 8D 28 and the rest follow unchanged.
Guid sample_guid() {
    return Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
}

std::vector<RoundTrip> round_trips() {
    // With all six fields filled, the mask byte after type 17 is 3F. The timestamps and
    // picoseconds have different values, so swapped fields would show up in the bytes.
    DataValue dv;
    dv.value = Variant::scalar(std::int32_t{7});
    dv.status = status::UncertainInitialValue;
    dv.source_timestamp = DateTime{1};
    dv.source_picoseconds = 2;
    dv.server_timestamp = DateTime{3};
    dv.server_picoseconds = 4;
    DiagnosticInfo inner;
    inner.inner_status = status::BadTimeout;
    DiagnosticInfo diag;
    // The values 1 to 4 tell the four index fields apart and show that the locale is written
    // before the localized text. The outer mask 5F lacks only bit 20, the inner status, which the
    // nested value sets as its whole mask.
    diag.symbolic_id = 1;
    diag.namespace_uri = 2;
    diag.locale = 3;
    diag.localized_text = 4;
    diag.additional_info = "x";
    diag.inner_diagnostic = Box<DiagnosticInfo>(inner);
    Variant matrix = Variant::array(BuiltinType::int16, {std::int16_t{1}, std::int16_t{2}, std::int16_t{3},
                                                         std::int16_t{4}, std::int16_t{5}, std::int16_t{6}});
    // The product of the dimensions must equal the element count: 2 * 3 = 6. They are written
    // after the elements, and the first byte C4 combines the array flag 80, the dimensions flag 40
    // and type 4.
    matrix.dimensions = std::vector<std::int32_t>{2, 3};
    // The first byte of each entry is the type number, with 80 added for arrays. Null and empty
    // strings differ on the wire, as length FF FF FF FF against 0. NodeIds take the shortest form
    // that fits: id 85 in namespace 0 needs two bytes, 1025 in namespace 5 needs four, and
    // namespace 300 with id 70000 needs the full numeric form.
    return {
        {"null", Variant{}, "00"},
        {"Boolean", Variant::scalar(true), "01 01"},
        {"SByte", Variant::scalar(std::int8_t{-2}), "02 FE"},
        {"Byte", Variant::scalar(std::uint8_t{200}), "03 C8"},
        {"Int16", Variant::scalar(std::int16_t{-2}), "04 FE FF"},
        {"UInt16", Variant::scalar(std::uint16_t{0x1234}), "05 34 12"},
        {"Int32", Variant::scalar(std::int32_t{-1000000}), "06 C0 BD F0 FF"},
        {"UInt32", Variant::scalar(std::uint32_t{0xDEADBEEF}), "07 EF BE AD DE"},
        {"Int64", Variant::scalar(std::int64_t{-2}), "08 FE FF FF FF FF FF FF FF"},
        {"UInt64", Variant::scalar(std::uint64_t{0x0102030405060708}), "09 08 07 06 05 04 03 02 01"},
        {"Float", Variant::scalar(1.5f), "0A 00 00 C0 3F"},
        {"Double", Variant::scalar(-2.0), "0B 00 00 00 00 00 00 00 C0"},
        {"String", Variant::scalar(UaString("hé")), "0C 03 00 00 00 68 C3 A9"},
        {"String empty", Variant::scalar(UaString("")), "0C 00 00 00 00"},
        {"String null", Variant::scalar(UaString()), "0C FF FF FF FF"},
        // 2024-01-01T00:00:00Z
        {"DateTime", Variant::scalar(DateTime::from_unix_millis(1704067200000)), "0D 00 C0 89 76 45 3C DA 01"},
        {"Guid", Variant::scalar(sample_guid()), "0E 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
        {"ByteString", Variant::scalar(ByteString{std::vector<std::uint8_t>{1, 2}}), "0F 02 00 00 00 01 02"},
        {"ByteString null", Variant::scalar(ByteString{}), "0F FF FF FF FF"},
        {"XmlElement", Variant::scalar(XmlElement{std::string("<a/>")}), "10 04 00 00 00 3C 61 2F 3E"},
        {"NodeId two-byte", Variant::scalar(NodeId{0, std::uint32_t{85}}), "11 00 55"},
        {"NodeId four-byte", Variant::scalar(NodeId{5, std::uint32_t{1025}}), "11 01 05 01 04"},
        {"NodeId numeric", Variant::scalar(NodeId{300, std::uint32_t{70000}}), "11 02 2C 01 70 11 01 00"},
        {"NodeId string", Variant::scalar(NodeId{1, std::string("Hot")}), "11 03 01 00 03 00 00 00 48 6F 74"},
        {"NodeId guid", Variant::scalar(NodeId{4, sample_guid()}),
         "11 04 04 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
        {"NodeId opaque", Variant::scalar(NodeId{1, Opaque{{9}}}), "11 05 01 00 01 00 00 00 09"},
        {"ExpandedNodeId", Variant::scalar(ExpandedNodeId{NodeId{0, std::uint32_t{1}}, std::string("u"), 2u}),
         "12 C0 01 01 00 00 00 75 02 00 00 00"},
        {"StatusCode", Variant::scalar(status::BadNodeIdUnknown), "13 00 00 34 80"},
        {"QualifiedName", Variant::scalar(QualifiedName{2, UaString("Q")}), "14 02 00 01 00 00 00 51"},
        {"LocalizedText", Variant::scalar(LocalizedText{std::string("en"), std::string("Hi")}),
         "15 03 02 00 00 00 65 6E 02 00 00 00 48 69"},
        {"LocalizedText text only", Variant::scalar(LocalizedText{std::nullopt, std::string("Hi")}),
         "15 02 02 00 00 00 48 69"},
        {"ExtensionObject binary",
         Variant::scalar(ExtensionObject{NodeId{0, std::uint32_t{887}}, ExtensionObject::Encoding::binary, {0xAA}}),
         "16 01 00 77 03 01 01 00 00 00 AA"},
        {"ExtensionObject empty", Variant::scalar(ExtensionObject{}), "16 00 00 00"},
        {"DataValue", Variant::scalar(Box<DataValue>(dv)),
         "17 3F 06 07 00 00 00 00 00 92 40 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00"},
        {"Variant array", Variant::array(BuiltinType::variant, {Box<Variant>(Variant::scalar(true))}),
         "98 01 00 00 00 01 01"},
        {"DiagnosticInfo", Variant::scalar(Box<DiagnosticInfo>(diag)),
         "19 5F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 78 20 00 00 0A 80"},
        {"Int32 array", Variant::array(BuiltinType::int32, {std::int32_t{1}, std::int32_t{-1}}),
         "86 02 00 00 00 01 00 00 00 FF FF FF FF"},
        {"empty Double array", Variant::array(BuiltinType::double_, {}), "8B 00 00 00 00"},
        {"String array", Variant::array(BuiltinType::string, {UaString("a"), UaString()}),
         "8C 02 00 00 00 01 00 00 00 61 FF FF FF FF"},
        {"matrix", matrix, "C4 06 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 02 00 00 00 02 00 00 00 03 00 00 00"},
    };
}

TEST(UaBinary, EveryBuiltinTypeRoundTripsThroughItsWireForm) {
    for (const auto& c : round_trips()) {
        SCOPED_TRACE(c.name);
        Encoder e;
        e.variant(c.value);
        // The expected text passes through hex and to_hex as well, so spacing and letter case in
        // the table do not matter.
        EXPECT_EQ(to_hex(e.bytes()), to_hex(hex(c.wire)));
        // Decodes the table's bytes and not the Encoder's output, so a mistake mirrored in both
        // classes cannot cancel itself out.
        const auto wire = hex(c.wire);
        Decoder d(wire);
        Variant back = d.variant();
        ASSERT_TRUE(d.ok()) << d.error();
        // Without this, a decoder that left trailing bytes unread could still pass.
        EXPECT_EQ(d.remaining(), 0u);
        EXPECT_EQ(back, c.value);
    }
}

TEST(UaBinary, FloatsKeepTheirSpecialValues) {
    for (double v : {std::numeric_limits<double>::infinity(), -0.0, std::numeric_limits<double>::quiet_NaN()}) {
        Encoder e;
        e.float64(v);
        Decoder d(e.bytes());
        const double back = d.float64();
        // Plain equality is not enough for these values: -0.0 equals 0.0, so the sign needs its
        // own check, and NaN does not equal itself, so it is tested with isnan.
        EXPECT_EQ(std::signbit(back), std::signbit(v));
        EXPECT_EQ(std::isnan(back), std::isnan(v));
        if (!std::isnan(v)) {
            EXPECT_EQ(back, v);
        }
    }
}

// A tick is 100 ns, so 10,000 ticks make a millisecond, and the large constant is the distance
// from 1601 to 1970. The 15,000,000 extra ticks come out as 1500 ms.
TEST(UaBinary, DateTimeCountsTicksFrom1601) {
    EXPECT_EQ(DateTime::from_unix_millis(0).ticks, 116444736000000000LL);
    EXPECT_EQ(DateTime{116444736000000000LL + 15'000'000}.unix_millis(), 1500);
    // A peer may send any 64 bits: the extremes convert without overflow.
    EXPECT_EQ(DateTime{std::numeric_limits<std::int64_t>::min()}.unix_millis(), -933981677285477LL);
    // The expected extremes need the division before the epoch shift: the largest value gives
    // 922337203685477 ms, less 11644473600000. Shifting ticks first would overflow at the minimum.
    // The minimum also fixes rounding towards zero, as its fraction of .5808 ms is dropped.
    EXPECT_EQ(DateTime{std::numeric_limits<std::int64_t>::max()}.unix_millis(), 910692730085477LL);
    EXPECT_EQ(DateTime{0}.unix_millis(), -11644473600000LL);
}

struct BadInput {
    const char* name;
    const char* wire;
    StatusCode status;
};

TEST(UaBinary, RefusesMalformedInputWithoutAllocatingForIt) {
    // Two kinds of refusal are told apart. A length that the remaining bytes cannot hold, such as
    // 0x10000000 elements with one byte left, exceeds the limits; contradictory or cut-off bytes
    // are decoding errors. Among the latter are type 1A, one above the last built-in type 19, and
    // dimensions 1 and 3 for an array of 2 elements.
    const std::vector<BadInput> cases = {
        {"truncated Int32", "06 01 02", status::BadDecodingError},
        {"string longer than the message", "0C FF FF FF 7F 41", status::BadEncodingLimitsExceeded},
        {"array longer than the message", "86 00 00 00 10 00", status::BadEncodingLimitsExceeded},
        {"negative array length", "86 FE FF FF FF", status::BadDecodingError},
        {"unknown Variant type", "1A", status::BadDecodingError},
        {"scalar Variant in a Variant", "18 01 01", status::BadDecodingError},
        {"null Variant with array flag", "80 00 00 00 00", status::BadDecodingError},
        {"unknown NodeId encoding", "11 07", status::BadDecodingError},
        {"NodeId with expanded flags", "11 80 00", status::BadDecodingError},
        {"ExtensionObject encoding 3", "16 00 00 03", status::BadDecodingError},
        {"dimensions not matching", "C4 02 00 00 00 01 00 02 00 01 00 00 00 03 00 00 00", status::BadDecodingError},
        {"negative dimension", "C4 00 00 00 00 01 00 00 00 FF FF FF FF", status::BadDecodingError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Decoder d(wire);
        // The returned value is ignored, because a refusal is reported through ok() and status().
        d.variant();
        EXPECT_FALSE(d.ok());
        EXPECT_EQ(d.status(), c.status) << d.error();
    }
}

TEST(UaBinary, BoundsTheNestingOfVariants) {
    // An array of one Variant holding an array of one Variant ... deeper than allowed.
    std::vector<std::uint8_t> wire;
    // Each round opens one more level: 98 is an array (80) of Variants (18), followed by a count
    // of 1.
    for (int i = 0; i < kMaxNestingDepth + 2; ++i) {
        for (auto b : hex("98 01 00 00 00")) wire.push_back(b);
    }
    // A null Variant closes the innermost array, so the input is complete and not merely cut
    // short.
    wire.push_back(0);
    Decoder d(wire);
    d.variant();
    EXPECT_EQ(d.status(), status::BadEncodingLimitsExceeded);
}

struct BudgetCase {
    const char* name;
    // Variants read one after another by one Decoder.
    const char* wire;
    // The number of elements that one Decoder may read in total, across all its variant() calls.
    std::size_t budget;
    StatusCode status;
};

TEST(UaBinary, BoundsTheArrayElementsOfOneMessage) {
    // Reaching the budget exactly is allowed; one more element is not. Arrays add up, so 2 + 2
    // passes with 4 and 3 + 2 fails. In the nested case the outer array costs 2 and its inner
    // arrays 2 and 1, which makes 5. The last case costs a single element, the one ByteString in
    // its array, however many bytes the strings hold.
    const std::vector<BudgetCase> cases = {
        {"array just within the budget", "81 04 00 00 00 01 00 01 00", 4, status::Good},
        {"array past the budget", "81 05 00 00 00 01 00 01 00 01", 4, status::BadEncodingLimitsExceeded},
        {"null Variants past the budget", "98 05 00 00 00 00 00 00 00 00", 4, status::BadEncodingLimitsExceeded},
        {"two arrays together within the budget", "81 02 00 00 00 01 01 81 02 00 00 00 01 01", 4, status::Good},
        {"two arrays together past the budget", "81 03 00 00 00 01 01 01 81 02 00 00 00 01 01", 4,
         status::BadEncodingLimitsExceeded},
        {"nested arrays count with their container", "98 02 00 00 00 81 02 00 00 00 01 01 81 01 00 00 00 01", 4,
         status::BadEncodingLimitsExceeded},
        {"string and byte string bytes are not elements",
         "0C 05 00 00 00 68 65 6C 6C 6F 8F 01 00 00 00 03 00 00 00 01 02 03", 1, status::Good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Decoder d(wire, c.budget);
        while (d.ok() && d.remaining() > 0) d.variant();
        EXPECT_EQ(d.status(), c.status) << d.error();
    }
}

// One or two bytes of a message can ask for a nested value of its own (a
// DataValue boxed in a Variant, an inner DiagnosticInfo), so nested values
// are spent from the budget as array elements are.
TEST(UaBinary, NestedValuesShareTheElementBudget) {
    // Builds the hex for one nested value: the unit once per level, then the bytes that end the
    // innermost one.
    const auto repeat = [](std::string_view unit, int times, std::string_view end) {
        std::string out;
        for (int i = 0; i < times; ++i) out += std::string(unit) + " ";
        return out + std::string(end);
    };
    // Writes only the low 16 bits of the count, with the upper two bytes fixed at 00, so count
    // must stay below 65536. A count of 100 gives 64 00 00 00.
    const auto array_of = [](std::string_view head, int count, const std::string& element) {
        std::string out = fmt::format("{} {:02X} {:02X} 00 00", head, count & 0xFF, count >> 8);
        for (int i = 0; i < count; ++i) out += " " + element;
        return out;
    };
    struct Case {
        const char* name;
        std::string wire;
        StatusCode status;
    };
    // In "01 17", 01 is a DataValue mask saying that a value follows, and 17 makes that value
    // another DataValue; a mask of 40 announces an inner DiagnosticInfo. The 100 array elements
    // alone would fit the budget of 1000, but the nesting adds 100 * 14 or 100 * 28 values. The
    // last case has only 10 elements with 3 levels each.
    const std::vector<Case> cases = {
        {"DataValues boxed in Variants", array_of("97", 100, repeat("01 17", 14, "00")),
         status::BadEncodingLimitsExceeded},
        {"inner DiagnosticInfos", array_of("99", 100, repeat("40", 28, "00")), status::BadEncodingLimitsExceeded},
        {"a few nested values within the budget", array_of("97", 10, repeat("01 17", 3, "00")), status::Good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        Decoder d(wire, 1000);
        d.variant();
        EXPECT_EQ(d.status(), c.status) << d.error();
    }
}

TEST(UaBinary, StructureArraysShareTheElementBudget) {
    Encoder e;
    e.variant(Variant::array(BuiltinType::boolean, {Scalar{true}, Scalar{false}}));
    e.array(std::vector<std::uint32_t>{1, 2}, [](Encoder& x, std::uint32_t v) { x.uint32(v); });
    // The Variant array uses 2 of the 3 elements, so the structure array of 2 finds only 1 left.
    // Either array alone would fit, so the failure shows that both draw on the same budget.
    Decoder d(e.bytes(), 3);
    d.variant();
    ASSERT_TRUE(d.ok()) << d.error();
    d.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
    EXPECT_EQ(d.status(), status::BadEncodingLimitsExceeded) << d.error();
}

TEST(UaBinary, RefusesAMessageOfMoreTinyElementsThanTheDefaultBudget) {
    // Every element has its byte, so the remaining bytes alone would let this through.
    const std::size_t count = kMaxArrayElements + 1;
    Encoder e;
    e.byte(0x81);
    e.int32(static_cast<std::int32_t>(count));
    // Fills in all the elements at once behind the type byte and the length, each as a Boolean
    // true.
    e.bytes().resize(e.size() + count, 1);
    // No budget is passed, so the default applies.
    Decoder d(e.bytes());
    d.variant();
    EXPECT_EQ(d.status(), status::BadEncodingLimitsExceeded) << d.error();
}

TEST(UaBinary, StatusNamesAndTexts) {
    EXPECT_EQ(status_text(status::BadNodeIdUnknown), "BadNodeIdUnknown (2150891520)");
    EXPECT_EQ(status_name(status::BadTooManyOperations), "BadTooManyOperations");
    // The low 16 bits carry extra information and do not affect the name: 0x80340400 reads the
    // same as 0x80340000.
    EXPECT_EQ(status_name(StatusCode{0x80340400}), "BadNodeIdUnknown");
    // The codes devices and gateways put on values read by their standard
    // names; a code without one by its class.
    const struct {
        std::uint32_t code;
        const char* name;
    } named[] = {
        {0x80890000, "BadConfigurationError"},
        {0x808B0000, "BadDeviceFailure"},
        {0x808C0000, "BadSensorFailure"},
        {0x808D0000, "BadOutOfService"},
        {0x803C0000, "BadOutOfRange"},
        {0x408F0000, "UncertainNoCommunicationLastUsableValue"},
        {0x40910000, "UncertainSubstituteValue"},
        {0x40940000, "UncertainEngineeringUnitsExceeded"},
        {0x40950000, "UncertainSubNormal"},
        {0x00960000, "GoodLocalOverride"},
        {0x80FF0000, "Bad"},
        {0x40FF0000, "Uncertain"},
    };
    // The last two entries have no name of their own, so the top two bits decide: 80 gives "Bad"
    // and 40 gives "Uncertain". The code is printed in hex to match the table.
    for (const auto& n : named) EXPECT_EQ(status_name(StatusCode{n.code}), n.name) << std::hex << n.code;
    // Uncertain is a class of its own, so code that tests only is_bad() lets such values through.
    EXPECT_TRUE(status::UncertainInitialValue.is_uncertain());
    EXPECT_FALSE(status::UncertainInitialValue.is_bad());
}

}  // namespace
}  // namespace kelm::opcua
