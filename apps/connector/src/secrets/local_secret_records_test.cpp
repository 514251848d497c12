/*
 * Reads small JSON texts into LocalDoc and compares the outcome with one string per case, either
 * the entries read or the reader's refusal. The cases cover the object and positional array forms,
 * unknown members, and missing or repeated ones.
 */
#include "secrets/local_secret_records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::secrets {
namespace {

// Repeats are treated differently by level: "a" given twice is a map key and the later value wins
// (a=2), while "value" given twice within one entry is a repeated record field and is refused.
TEST(LocalSecretRecords, ReadsTheDocumentAndNamesWhatIsWrong) {
    const struct {
        const char* text;
        std::string secrets;  // names and values read, or the refusal
    } cases[] = {
        {R"({"secrets":{}})", ""},
        {R"({"secrets":{"a":{"value":"1","updated_at":"t","note":[1]}},"version":2})", "a=1"},
        {R"({"secrets":{"a":{"value":"1","updated_at":"t"},"a":{"value":"2","updated_at":"t"}}})", "a=2"},
        {R"({"secrets":{"a":["1","t"]}})", "a=1"},
        {R"([{"a":{"updated_at":"t","value":"1"}}])", "a=1"},
        {"{}", "missing field `secrets`"},
        {R"({"secrets":{"a":{"value":"1"}}})", "missing field `updated_at`"},
        {R"({"secrets":{"a":{}}})", "missing field `value`"},
        {R"({"secrets":{"a":{"value":"1","value":"2","updated_at":"t"}}})", "duplicate field `value`"},
        {R"({"secrets":{},"secrets":{}})", "duplicate field `secrets`"},
        {R"({"secrets":{"a":["1"]}})", "invalid length 1, expected struct LocalEntry with 2 elements"},
        {"[]", "invalid length 0, expected struct LocalDoc with 1 element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = core::read_json_text<LocalDoc>(c.text);
        std::string got;
        if (!doc) {
            got = doc.error().message;
            // The reader adds where in the text it stopped.
            got = got.substr(0, got.find(" at line "));
        } else {
            // Pairs are joined without a separator, which stays readable because no case yields
            // more than one.
            for (const auto& [name, entry] : doc->secrets) got += name + "=" + entry.value;
        }
        EXPECT_EQ(got, c.secrets);
    }
}

}  // namespace
}  // namespace kelm::secrets
