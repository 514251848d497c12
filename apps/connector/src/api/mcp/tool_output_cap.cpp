/*
 * Measures a value by running nlohmann's serializer into a counter, then shrinks it by arithmetic:
 * candidates_of sizes the elements of the arrays that may be cut, and capped_tool_text subtracts
 * what each cut removes. Candidates point into the value, which must stay in place while the
 * rounds run. They are members of objects, never elements of arrays, so erasing elements moves no
 * candidate.
 */
#include "api/mcp/tool_output_cap.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/detail/output/output_adapters.hpp>
#include <nlohmann/detail/output/serializer.hpp>

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// Limits the cuts over the whole value, not per array.
constexpr std::size_t kMaxRounds = 24;
constexpr std::size_t kPreviewMargin = 300;
constexpr std::string_view kHint = "output too large: narrow the request (ids, limit, summary:true)";

// Counts what the serializer writes and keeps at most `keep` bytes of it, so
// measuring a 50 MiB value allocates nothing near its size.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit CountingOutput(std::size_t keep) : keep_(keep) {}
    void write_character(char c) override {
        if (kept_.size() < keep_) kept_.push_back(c);
        ++count_;
    }
    void write_characters(const char* s, std::size_t n) override {
        if (kept_.size() < keep_) kept_.append(s, std::min(n, keep_ - kept_.size()));
        // The full length counts even when little or nothing was kept; otherwise an oversized text
        // would seem to fit.
        count_ += n;
    }
    std::size_t count() const { return count_; }
    std::string take() { return std::move(kept_); }

private:
    std::size_t keep_;
    std::size_t count_ = 0;
    std::string kept_;
};

struct Written {
    std::size_t bytes = 0;
    std::string head;  // the first `keep` bytes
};

// The compact text as `dump` writes it, invalid UTF-8 replaced.
Written write_counted(const json& value, std::size_t keep) {
    auto out = std::make_shared<CountingOutput>(keep);
    nlohmann::detail::serializer<json> s(out, ' ', json::error_handler_t::replace);
    s.dump(value, false, false, 0);
    return Written{out->count(), out->take()};
}

std::size_t text_size(const json& value) {
    return write_counted(value, 0).bytes;
}

// One array that a round may cut, with the text size of each element so a
// cut's new size is derived rather than written again.
struct Candidate {
    json* array;
    std::string path;
    std::vector<std::size_t> element_bytes;
    std::size_t bytes = 0;
};

// Compact text adds two brackets and a comma between neighbours: 1000 elements of 100 bytes give 2
// + 100000 + 999 = 101001. The comma formula would give 1 for an empty array, hence the separate
// case.
std::size_t array_bytes(const std::vector<std::size_t>& elements, std::size_t n) {
    std::size_t total = 2;  // []
    for (std::size_t i = 0; i < n; ++i) total += elements[i];
    return n == 0 ? total : total + n - 1;  // the commas
}

void consider(std::vector<Candidate>& out, json& v, std::string path) {
    if (!v.is_array()) return;
    Candidate c{&v, std::move(path), {}, 0};
    c.element_bytes.reserve(v.size());
    for (const json& e : v) c.element_bytes.push_back(text_size(e));
    c.bytes = array_bytes(c.element_bytes, c.element_bytes.size());
    out.push_back(std::move(c));
}

// Top-level members in name order, each before its own children; a round
// passes over arrays of fewer than two elements.
std::vector<Candidate> candidates_of(json& value) {
    // Arrays below the second level are not candidates; one inside a listed array goes only when
    // its element is dropped.
    std::vector<Candidate> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        consider(out, it.value(), it.key());
        if (it.value().is_object()) {
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner)
                consider(out, inner.value(), it.key() + "." + inner.key());
        }
    }
    return out;
}

bool on_boundary(std::string_view text, std::size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::size_t boundary_at_or_below(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && !on_boundary(text, at)) --at;
    return at;
}

std::string preview_wrapper(const Written& last) {
    const std::string_view text = last.head;
    // The head holds one byte past the cap so that the byte at the cut can be tested. If offset
    // 49152 is the second byte of a character, the cut falls back to 49151 and the preview ends at
    // or below 48851.
    const std::size_t c = boundary_at_or_below(text, kToolOutputCap);
    const std::size_t p = c <= kPreviewMargin ? 0 : boundary_at_or_below(text, c - kPreviewMargin);
    json wrapper = json::object();
    wrapper["hint"] = kHint;
    wrapper["preview"] = std::string(text.substr(0, p));
    wrapper["total_bytes"] = last.bytes;
    wrapper["truncated"] = true;
    return wrapper.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string capped_tool_text(json value) {
    // One byte past the cap tells a fitting text from one that does not.
    Written written = write_counted(value, kToolOutputCap + 1);
    if (written.bytes <= kToolOutputCap) return std::move(written.head);

    json records = json::array();
    if (value.is_object() && !value.empty()) {
        std::vector<Candidate> found = candidates_of(value);
        std::size_t total = written.bytes;
        for (std::size_t round = 0; round < kMaxRounds; ++round) {
            Candidate* largest = nullptr;
            for (Candidate& c : found) {
                if (c.element_bytes.size() < 2) continue;
                // Strictly greater, so the earlier of two equal arrays is cut.
                if (largest == nullptr || c.bytes > largest->bytes) largest = &c;
            }
            if (largest == nullptr) break;
            const std::size_t n = largest->element_bytes.size();
            // At least two elements are present, so half rounded down is never zero: 3 leaves 1,
            // and that array then drops out of later rounds.
            const std::size_t kept = n / 2;
            largest->array->erase(largest->array->begin() + static_cast<std::ptrdiff_t>(kept), largest->array->end());
            largest->element_bytes.resize(kept);
            const std::size_t now = array_bytes(largest->element_bytes, kept);
            total = total - largest->bytes + now;
            largest->bytes = now;
            // `total` is the length before this round, so repeated cuts read 1000 to 500, then 500
            // to 250.
            records.push_back(json{{"path", largest->path}, {"shown", kept}, {"total", n}});
            if (total <= kToolOutputCap) break;
        }
    }
    if (value.is_object()) {
        value["truncated"] = true;
        value["truncation"] = std::move(records);
        // The rounds compared the size without the two members just added, so the text is measured
        // again and may still end as a preview.
        written = write_counted(value, kToolOutputCap + 1);
        if (written.bytes <= kToolOutputCap) return std::move(written.head);
    }
    return preview_wrapper(written);
}

json cap_tool_output(json value, bool is_error) {
    json item = json::object();
    // The cap applies to this text as it stands; its quotes are escaped again when the result
    // itself is written.
    item["text"] = capped_tool_text(std::move(value));
    item["type"] = "text";
    json result = json::object();
    result["content"] = json::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

}  // namespace kelm::api::mcp
