// A record member that tells three cases apart: the key absent (leave the
// stored value alone), null (clear it) and a value (set it). An optional
// member cannot, since it reads absence and null alike.
#pragma once

#include <optional>
#include <utility>

#include "core/record.hpp"

namespace kelm::core {

template <class T>
struct ThreeState {
    enum class State : unsigned char { absent, null, value };
    State state = State::absent;
    T value{};

    static ThreeState cleared() { return ThreeState{State::null, T{}}; }
    static ThreeState of(T v) { return ThreeState{State::value, std::move(v)}; }
    bool absent() const { return state == State::absent; }
    bool is_null() const { return state == State::null; }
    bool has_value() const { return state == State::value; }
    bool operator==(const ThreeState&) const = default;
};

template <class T>
struct ValueCodec<ThreeState<T>> {
    static Result<ThreeState<T>> read(ValueSource& src) {
        auto kind = src.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == ValueKind::null) {
            if (auto r = src.read_null("option"); !r) return fail(std::move(r.error()));
            return ThreeState<T>::cleared();
        }
        auto v = read_value<T>(src, NullPolicy::strict);
        if (!v) return fail(std::move(v.error()));
        return ThreeState<T>::of(std::move(*v));
    }
    // Absent and null both write null; a record leaves neither out on its own.
    static void write(JsonWriter& w, const ThreeState<T>& v) {
        if (v.has_value())
            write_value(w, v.value);
        else
            w.null();
    }
};

}  // namespace kelm::core
