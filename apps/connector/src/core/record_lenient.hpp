// Record members read without failing: absent, null, a value of the expected
// kind, or anything else. For documents whose readers answer a member of the
// wrong kind in their own words, or pass over it, rather than with the
// reading layer's "invalid type" message. Declare such a field with its
// reader: field("disabled", &R::disabled).reader(read_lenient_bool).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace kelm::core {

class ValueSource;

template <class T>
struct Lenient {
    enum class Kind : std::uint8_t { absent, null, value, other };
    Kind kind = Kind::absent;
    T value{};

    bool present() const { return kind != Kind::absent; }
    // The value when the member held one of the expected kind.
    const T* get() const { return kind == Kind::value ? &value : nullptr; }
};

Result<Lenient<std::string>> read_lenient_string(ValueSource& src);
Result<Lenient<bool>> read_lenient_bool(ValueSource& src);
// A whole number that fits a signed 64-bit integer; floats and larger
// numbers are `other`.
Result<Lenient<std::int64_t>> read_lenient_i64(ValueSource& src);

}  // namespace kelm::core
