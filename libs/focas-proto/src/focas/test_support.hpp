// Helpers shared by the FOCAS library's tests.
#pragma once

#include <sstream>
#include <string>

#include "focas/codec.hpp"

namespace kelm::focas::test {

// "a0 a0 0a" -> bytes; blanks are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// A stream over fixed bytes that counts what was taken from it.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min(into.size(), bytes_.size() - pos_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
        pos_ += n;
        return n;
    }
    std::expected<void, std::string> write_all(ByteView bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::size_t consumed() const { return pos_; }
    Bytes written;

private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace kelm::focas::test
