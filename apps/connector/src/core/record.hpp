// Typed records: declare a record's fields once (record_field.hpp) and read
// it from JSON text, a JSON value or YAML, or write it back, with the same
// keys, defaults, null rules and messages everywhere.
#pragma once

#include <string>
#include <string_view>

// Records may hold JSON values (kept members, free-form settings), whose
// reading and writing needs the complete type.
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/record_field.hpp"
#include "core/record_read.hpp"
#include "core/record_write.hpp"

namespace kelm::core {

// Reads a T at the cursor of any front end. A record starts with its own
// null policy; other types with the strict one.
template <class T>
Result<T> read(ValueSource& src) {
    return read_value<T>(src, record_detail::null_policy_of<T>());
}

// How a JSON document reads a null where a list, map or record is expected:
// as each record's null policy says, or always as an invalid type.
enum class JsonNulls { as_declared, never_empty };

// Reads a T from an in-memory JSON value (messages carry no position).
template <class T>
Result<T> read_json_value(const nlohmann::json& v, JsonNulls nulls = JsonNulls::as_declared) {
    auto src = record_detail::open_value(v);
    src->set_null_never_empty(nulls == JsonNulls::never_empty);
    return read<T>(*src);
}

// Reads a T from JSON text: messages end with " at line L column C", and
// only white space may follow the value.
template <class T>
Result<T> read_json_text(std::string_view text, JsonNulls nulls = JsonNulls::as_declared) {
    JsonTextSource src(text);
    src.set_null_never_empty(nulls == JsonNulls::never_empty);
    auto v = read<T>(src);
    if (!v) return v;
    if (auto r = src.finish(); !r) return fail(std::move(r.error()));
    return v;
}

// A T from a text the service wrote itself (a store's column, a file of its
// own), read as read_json_text reads it but past the nesting bound meant for
// outside input: what it took from a request sits deeper in its own files.
template <class T>
Result<T> read_stored_json_text(std::string_view text, JsonNulls nulls = JsonNulls::as_declared) {
    auto read = read_json_text<T>(text, nulls);
    if (read || !is_nesting_refusal(read.error())) return read;
    auto value = parse_stored_json_text(text);
    if (!value) return fail(std::move(value.error()));
    return read_json_value<T>(*value, nulls);
}

// Compact JSON text of a T.
template <class T>
void write(JsonWriter& w, const T& v) {
    write_value(w, v);
}

template <class T>
std::string write_json_text(const T& v) {
    std::string out;
    JsonWriter w(out);
    write_value(w, v);
    return out;
}

// The JSON value of a T: what reading its written text gives.
template <class T>
nlohmann::json to_json_value(const T& v) {
    return record_detail::parse_written(write_json_text(v));
}

}  // namespace kelm::core
