// Fuzz target for the Modbus response decoding: any planned read over any
// response either gives no value or a value of its type, never reads past
// the response, texts are valid UTF-8 and uint16 values are exact.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "sources/modbus/modbus_decode.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "modbus_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::sources::modbus;
    if (size < 6) return 0;
    const std::uint8_t function = static_cast<std::uint8_t>(data[0] % 4 + 1);
    PlannedRead read;
    read.type = static_cast<RegisterType>(data[1] % 11);
    read.word_order_little = (data[2] & 1) != 0;
    read.byte_order_little = (data[2] & 2) != 0;
    read.bit = static_cast<std::uint8_t>(data[3] % 16);
    read.offset = data[4];
    read.words = data[5];
    // The rest is the response, as registers (two bytes each) and as coils.
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> coils;
    for (std::size_t i = 6; i < size; ++i) {
        coils.push_back(data[i] & 1);
        if (i + 1 < size && (i - 6) % 2 == 0) words.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    const auto value = decode_planned_read(read, function, words, coils);
    if (!value) return 0;
    if (const auto* text = std::get_if<std::string>(&*value)) {
        if (read.type != RegisterType::string) fault("text for a number type");
        if (!kelm::core::is_valid_utf8(*text)) fault("text is not UTF-8");
        return 0;
    }
    if (read.type == RegisterType::string) fault("number for a string");
    const double v = std::get<double>(*value);
    // A uint16 reads the first register of its span, or the last when little
    // word order reverses a span longer than one (plans give it exactly one).
    const std::size_t reg =
        read.word_order_little && read.words > 1 ? std::size_t{read.offset} + read.words - 1 : read.offset;
    if (read.type == RegisterType::uint16 && !read.byte_order_little && v != words.at(reg))
        fault("uint16 differs from its register");
    if ((read.type == RegisterType::bit || read.type == RegisterType::boolean) && v != 0.0 && v != 1.0)
        fault("bit is neither 0 nor 1");
    return 0;
}
