// The service's own JSON text writer. Every JSON text the service stores,
// sends, hashes or signs goes through it, so the spelling of strings, floats
// and object member order is fixed here once: compact by default, or indented
// by two spaces for documents people read (flow.json).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::core {

// Appends `s` as a JSON string: only the quotation mark, the backslash and
// characters below U+0020 are escaped (\b \t \n \f \r short forms, others
// \u00xx in lower-case hex); everything else is written as it comes, but for
// bytes that are not UTF-8, each maximal ill-formed part written as U+FFFD:
// a JSON text is UTF-8, and the service's reader refuses anything else.
void append_json_string(std::string& out, std::string_view s);

// Appends a 64-bit float by the service's float rule: the shortest digits
// that read back exactly; plain decimal with ".0" for integral values when the
// decimal exponent lies in -5..15, else exponent form ("1e+16", "1.5e-7");
// NaN and the infinities as null.
void append_json_f64(std::string& out, double v);

// The float rule's text without the NaN/infinity null (used in messages):
// "1.5", "8000.0", "1e+16"; NaN as "NaN", infinities as "inf"/"-inf".
std::string format_f64(double v);

// Streaming writer with comma bookkeeping. Not thread-safe; one per text.
class JsonWriter {
public:
    // indent 0 writes compactly; indent 2 writes one member or element per
    // line with ": " after names. `base_depth` starts the indentation deeper,
    // for a value written as a member of an enclosing indented object.
    explicit JsonWriter(std::string& out, int indent = 0, int base_depth = 0);

    void null();
    void boolean(bool v);
    void i64(std::int64_t v);
    void u64(std::uint64_t v);
    void f64(double v);
    void string(std::string_view v);
    // A JSON value, object members in byte order of their names at every depth.
    void value(const nlohmann::json& v);
    // Text that is already valid JSON, inserted as one value.
    void raw(std::string_view json_text);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    std::string& out() { return out_; }

private:
    void before_value();
    void newline_indent(int depth);

    std::string& out_;
    int indent_;
    int base_depth_;
    struct Frame {
        bool first = true;
        bool after_key = false;
    };
    std::vector<Frame> stack_;
    bool pending_key_ = false;
};

// Compact text of a JSON value (members in key order at every level).
std::string to_json_text(const nlohmann::json& v);
// Indented text of a JSON value.
std::string to_pretty_json_text(const nlohmann::json& v);

}  // namespace kelm::core
