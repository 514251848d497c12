// The output cap: values at and past 48 KiB, the halving rounds with their
// records, the preview wrapper and its character boundary; every case also
// against a plain reading of the rules that writes the whole value each
// round, which the cap must match byte for byte.
#include "api/mcp/tool_output_cap.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// Uses the same settings as write_counted: compact, non-ASCII left as it is, invalid UTF-8
// replaced. Different ones would change the bytes being compared.
std::string dump(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The rules as written, measuring by writing.
std::string plain_cap(json value) {
    // A second implementation of capped_tool_text that searches for arrays anew each round and
    // takes sizes from real dumps, so a slip in the derived arithmetic shows as a difference.
    // `text` must hold the latest dump, since the preview and `total_bytes` come from it.
    std::string text = dump(value);
    if (text.size() <= kToolOutputCap) return text;
    json records = json::array();
    for (int round = 0; round < 24 && value.is_object() && !value.empty(); ++round) {
        json* best = nullptr;
        std::string best_path;
        std::size_t best_size = 0;
        auto consider = [&](json& v, const std::string& path) {
            if (!v.is_array() || v.size() < 2) return;
            const std::size_t size = dump(v).size();
            // The visiting order and the strict comparison have to mirror capped_tool_text; `>=`
            // would pick the later of two equal arrays and change the records.
            if (best == nullptr || size > best_size) best = &v, best_path = path, best_size = size;
        };
        for (auto it = value.begin(); it != value.end(); ++it) {
            consider(it.value(), it.key());
            if (it.value().is_object())
                for (auto in = it.value().begin(); in != it.value().end(); ++in)
                    consider(in.value(), it.key() + "." + in.key());
        }
        if (best == nullptr) break;
        const std::size_t n = best->size();
        best->erase(best->begin() + static_cast<std::ptrdiff_t>(n / 2), best->end());
        records.push_back({{"path", best_path}, {"shown", n / 2}, {"total", n}});
        text = dump(value);
        // Stops on the size before annotation, as the cap does; the members added below can push
        // the text over again, hence the second check.
        if (text.size() <= kToolOutputCap) break;
    }
    if (value.is_object()) {
        value["truncated"] = true;
        value["truncation"] = records;
        text = dump(value);
        if (text.size() <= kToolOutputCap) return text;
    }
    const std::string_view c = core::cut_at_char_boundary(text, kToolOutputCap);
    // Two boundary cuts, the second measured from the result of the first; a single cut at 48852
    // could end on a different byte.
    const std::string_view p = c.size() <= 300 ? std::string_view() : core::cut_at_char_boundary(c, c.size() - 300);
    return dump(json{{"hint", "output too large: narrow the request (ids, limit, summary:true)"},
                     {"preview", std::string(p)},
                     {"total_bytes", text.size()},
                     {"truncated", true}});
}

// Each string is made of whole copies of `fill`, so it can overshoot: 4001 bytes of a two-byte
// character become 4002. The quotes add two more bytes, so 98 letters make an element of 100.
// `fill` must not be empty, or the loop would not end.
json strings(std::size_t n, std::size_t bytes_each, const std::string& fill = "x") {
    json out = json::array();
    std::string s;
    while (s.size() < bytes_each) s += fill;
    for (std::size_t i = 0; i < n; ++i) out.push_back(s);
    return out;
}

// {"s":"…"} of exactly `bytes` bytes of text.
json sized_object(std::size_t bytes) {
    // The text around the letters takes 8 bytes, so `bytes` must be at least 8 or the subtraction
    // wraps.
    return json{{"s", std::string(bytes - 8, 'a')}};
}

struct CapCase {
    const char* name;
    json value;
    // Unchanged; else the records of a cut object; else the preview wrapper.
    enum class Expect { Unchanged, Cut, Wrapper } expect;
    // Read only for Cut; the other cases leave it null.
    json records = nullptr;
};

std::vector<CapCase> cap_cases() {
    std::vector<CapCase> cases;
    // The limit is inclusive: 49152 bytes pass untouched, while 49153 without an array go to the
    // wrapper.
    cases.push_back({"exactly the cap", sized_object(kToolOutputCap), CapCase::Expect::Unchanged});
    cases.push_back(
        {"one byte past the cap, nothing to cut", sized_object(kToolOutputCap + 1), CapCase::Expect::Wrapper});
    // The array takes 101001 bytes, then 50501, then 25251. With the 16 bytes around it, the
    // second size still exceeds 49152, so another cut follows.
    cases.push_back({"top-level array of 1000 halved twice", json{{"items", strings(1000, 98)}, {"n", 1}},
                     CapCase::Expect::Cut,
                     json::array({{{"path", "items"}, {"shown", 500}, {"total", 1000}},
                                  {{"path", "items"}, {"shown", 250}, {"total", 500}}})});
    cases.push_back({"array one level down", json{{"a", {{"b", strings(1000, 98)}}}}, CapCase::Expect::Cut,
                     json::array({{{"path", "a.b"}, {"shown", 500}, {"total", 1000}},
                                  {{"path", "a.b"}, {"shown", 250}, {"total", 500}}})});
    // Both arrays take 60601 bytes and the tie goes to a.z; then b is the largest. At 30301 bytes
    // each the total is 60619, still too much, so a.z wins the tie again and 45469 bytes fit.
    cases.push_back({"equal sizes: the parent's child before a later member",
                     json{{"a", {{"z", strings(600, 98)}}}, {"b", strings(600, 98)}}, CapCase::Expect::Cut,
                     json::array({{{"path", "a.z"}, {"shown", 300}, {"total", 600}},
                                  {{"path", "b"}, {"shown", 300}, {"total", 600}},
                                  {{"path", "a.z"}, {"shown", 150}, {"total", 300}}})});
    cases.push_back(
        {"a one-element array is never cut", json{{"items", strings(1, 60'000)}}, CapCase::Expect::Wrapper});
    // Only objects can be cut or annotated, so the wrapper previews the original text.
    cases.push_back({"an array value", strings(1000, 98), CapCase::Expect::Wrapper});
    // Offset 49152 falls on the second byte of a three-byte character, so the cut falls back to
    // 49151 and the preview takes 48851 bytes.
    cases.push_back({"an array of multi-byte text", strings(40, 3'000, "\xE2\x82\xAC"), CapCase::Expect::Wrapper});
    cases.push_back({"an array of two-byte text", strings(30, 4'001, "\xC3\xA9"), CapCase::Expect::Wrapper});
    return cases;
}

TEST(ToolOutputCap, CasesAndTheirTexts) {
    for (const CapCase& c : cap_cases()) {
        SCOPED_TRACE(c.name);
        const std::string text = capped_tool_text(c.value);
        // The fixed expectations below still catch a mistake that both implementations share.
        EXPECT_EQ(text, plain_cap(c.value));
        const json out = json::parse(text);
        switch (c.expect) {
            case CapCase::Expect::Unchanged: EXPECT_EQ(text, dump(c.value)); break;
            case CapCase::Expect::Cut:
                EXPECT_LE(text.size(), kToolOutputCap);
                EXPECT_EQ(out.at("truncated"), true);
                EXPECT_EQ(out.at("truncation"), c.records);
                break;
            case CapCase::Expect::Wrapper: {
                ASSERT_EQ(out.size(), 4u) << text.substr(0, 200);
                EXPECT_EQ(out.at("hint"), "output too large: narrow the request (ids, limit, summary:true)");
                EXPECT_EQ(out.at("truncated"), true);
                const std::string& preview = out.at("preview").get_ref<const std::string&>();
                EXPECT_LE(preview.size(), kToolOutputCap - 300);
                // Besides the 300 bytes, each of the two boundary cuts can step back over up to
                // three continuation bytes, which makes 306.
                EXPECT_GE(preview.size(), kToolOutputCap - 306);
                EXPECT_TRUE(core::is_valid_utf8(preview));
                EXPECT_GT(out.at("total_bytes").get<std::size_t>(), kToolOutputCap);
                EXPECT_TRUE(text.starts_with(R"({"hint":)")) << "the wrapper's members in name order";
                break;
            }
        }
    }
}

// Objects of arrays at both levels, of uneven and multi-byte elements, near
// and far past the cap: the derived sizes must pick the same arrays and
// reach the same text as writing the value each round.
TEST(ToolOutputCap, GeneratedShapesMatchThePlainReading) {
    // The fixed seed repeats the same shapes on one toolchain; std::uniform_int_distribution may
    // draw other numbers with another standard library.
    std::mt19937 rng(20261219);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Characters of one, two and three bytes, then two fills that JSON escapes: the quote is
    // written as two bytes, and the backslash with its n as three. Element sizes must therefore
    // come from the text, not from the string length.
    const std::string fills[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\"", "\\n"};
    auto array = [&] {
        json a = json::array();
        // The range includes 0 and 1, so arrays too short to cut can turn up among the candidates.
        const int n = pick(0, 900);
        for (int i = 0; i < n; ++i) {
            if (pick(0, 3) == 0)
                a.push_back(json{{"i", i}, {"v", std::string(static_cast<std::size_t>(pick(0, 40)), 'q')}});
            else
                a.push_back(strings(1, static_cast<std::size_t>(pick(1, 120)), fills[pick(0, 4)])[0]);
        }
        return a;
    };
    for (int round = 0; round < 40; ++round) {
        json value = json::object();
        for (int m = pick(1, 5); m > 0; --m) {
            // Keys can repeat, and a later draw then replaces the earlier member.
            const std::string key(1, static_cast<char>('a' + pick(0, 7)));
            if (pick(0, 2) == 0) {
                json inner = json::object();
                for (int k = pick(1, 3); k > 0; --k)
                    inner[std::string(1, static_cast<char>('k' + pick(0, 4)))] = array();
                value[key] = std::move(inner);
            } else {
                value[key] = array();
            }
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(capped_tool_text(value), plain_cap(value));
    }
}

TEST(ToolOutputCap, AnObjectPastTheCapIsAnnotatedBeforeTheWrapperMeasuresIt) {
    const json value = sized_object(kToolOutputCap + 1);
    const json out = json::parse(capped_tool_text(value));
    json annotated = value;
    annotated["truncated"] = true;
    // With no array to cut, the records stay empty. The two members add 33 bytes, so `total_bytes`
    // is 49186 and not 49153.
    annotated["truncation"] = json::array();
    EXPECT_EQ(out.at("total_bytes"), dump(annotated).size());
    EXPECT_TRUE(dump(annotated).starts_with(out.at("preview").get<std::string>()));
}

TEST(ToolOutputCap, TheToolResultIsOneTextItemAndTheErrorFlag) {
    for (const bool is_error : {false, true}) {
        const json result = cap_tool_output(json{{"ok", !is_error}, {"b", "é"}}, is_error);
        // The escaped quotes show that the value travels as a string and not as nested JSON; `b`
        // comes before `ok` because members are sorted.
        EXPECT_EQ(dump(result), std::string(R"({"content":[{"text":"{\"b\":\"é\",\"ok\":)") +
                                    (is_error ? "false" : "true") + R"(}","type":"text"}],"isError":)" +
                                    (is_error ? "true" : "false") + "}");
    }
}

}  // namespace
}  // namespace kelm::api::mcp
