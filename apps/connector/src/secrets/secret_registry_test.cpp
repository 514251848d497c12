#include "secrets/secret_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace kelm::secrets {
namespace {

std::string scrubbed(const SecretRegistry& registry, std::string_view text) {
    return registry.scrub(text).value_or(std::string(text));
}

TEST(SecretRegistry, MasksEveryOccurrenceOfEveryRegisteredValue) {
    SecretRegistry registry;
    registry.add("abc");  // too short to be stored
    registry.add("abcd");
    registry.add("s3cr3t-token");
    registry.add("s3cr3t");  // contained in a longer value
    // Two values that meet in a text, the end of one the start of the other.
    registry.add("token-AAAA-1234");
    registry.add("1234-BBBB-secret");
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"abc", "abc"},
        {"abcd", "***"},
        {"xxabcdyy abcdabcd", "xx***yy ******"},
        {"Bearer s3cr3t-token!", "Bearer ***!"},
        {"s3cr3t and s3cr3t-token", "*** and ***"},
        {"ABCD", "ABCD"},
        {"failed for token-AAAA-1234-BBBB-secret", "failed for ***"},
        {"xx1234-BBBB-secret and token-AAAA-1234yy", "xx*** and ***yy"},
        // A value overlapping itself in a run is one place.
        {"abcdabcd abcabcd", "****** abc***"},
        // The value written inside a JSON string inside a JSON string.
        {R"({"log":"{\"k\":\"s3cr3t\"}"})", R"({"log":"{\"k\":\"***\"}"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrubbed(registry, c.text), c.expected) << c.text;
    EXPECT_FALSE(registry.contains("abc"));
    EXPECT_FALSE(registry.scrub("nothing here").has_value());
}

TEST(SecretRegistry, ValuesThatJsonEscapesAreFoundInEscapedForm) {
    SecretRegistry registry;
    registry.add(R"(pa"ss\word)");
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"(pw=pa"ss\word)", "pw=***"},
        // One level: the value as JSON text carries it.
        {R"({"pw":"pa\"ss\\word"})", R"({"pw":"***"})"},
        // Two levels: that JSON text carried in a JSON string.
        {R"({"body":"{\"pw\":\"pa\\\"ss\\\\word\"}"})", R"({"body":"{\"pw\":\"***\"}"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrubbed(registry, c.text), c.expected) << c.text;
}

// Put into a URL or an XML body, a value is encoded for its place; the
// encoded text is the secret all the same.
TEST(SecretRegistry, ValuesAreFoundEncodedForAUrlOrXml) {
    SecretRegistry registry;
    registry.add("k/93+f1=c0&<ff>");
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"https://api.example.com/o?key=k%2F93%2Bf1%3Dc0%26%3Cff%3E&id=7", "https://api.example.com/o?key=***&id=7"},
        {"<Key>k/93+f1=c0&amp;&lt;ff&gt;</Key>", "<Key>***</Key>"},
        {"key=k/93+f1=c0&<ff>", "key=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrubbed(registry, c.text), c.expected) << c.text;
}

// A value whose XML form drops it to fewer than four bytes (control
// characters, U+FFFE) gives no pattern of that form: an empty one never
// ended the search, and a short one masked every word holding it.
TEST(SecretRegistry, FormsShorterThanAValueAreNoPatterns) {
    for (const std::string value : {std::string("\x01\x02\x03\x04"), std::string("\xEF\xBF\xBE\xEF\xBF\xBE"),
                                    std::string("\x07\x07ok\x07\x07")}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        SecretRegistry registry;
        registry.add(value);
        registry.add("hunter2-secret");
        EXPECT_EQ(registry.scrub("login failed for hunter2-secret: token ok").value_or("unchanged"),
                  "login failed for ***: token ok");
        EXPECT_EQ(registry.scrub("raw " + value).value_or("unchanged"), "raw ***");
    }
}

TEST(SecretRegistry, UnregisterDropsOnlyValuesNoHolderKeeps) {
    SecretRegistry registry;
    registry.add("plain-value");
    registry.hold("local:a", "shared-value");
    registry.add("shared-value");
    registry.remove("plain-value");
    registry.remove("shared-value");
    registry.remove("never-registered");
    EXPECT_FALSE(registry.contains("plain-value"));
    EXPECT_TRUE(registry.contains("shared-value"));
    registry.release("local:a");
    EXPECT_FALSE(registry.contains("shared-value"));
}

// A rotated secret: the local file replaces the value of `erp_token` while the
// provider's cache still hands the old value to a running request.
TEST(SecretRegistry, RotatedValueStaysMaskedWhileInUseAndGoesWhenReplacedEverywhere) {
    SecretRegistry registry;
    registry.hold("local:erp_token", "old-erp-value");
    registry.hold("cache:erp_token", "old-erp-value");

    registry.hold("local:erp_token", "new-erp-value");
    EXPECT_EQ(scrubbed(registry, "old-erp-value new-erp-value"), "*** ***");

    registry.hold("cache:erp_token", "new-erp-value");
    EXPECT_FALSE(registry.contains("old-erp-value"));
    EXPECT_EQ(scrubbed(registry, "old-erp-value new-erp-value"), "old-erp-value ***");

    // Holding the same value again changes nothing; a release ends only that
    // holder's use.
    registry.hold("cache:erp_token", "new-erp-value");
    registry.release("cache:erp_token");
    EXPECT_TRUE(registry.contains("new-erp-value"));
    registry.release("local:erp_token");
    EXPECT_EQ(registry.size(), 0u);
}

TEST(SecretRegistry, HoldingTwoNamesWithOneValueSurvivesChangingOneOfThem) {
    SecretRegistry registry;
    registry.hold("local:a", "same-value");
    registry.hold("local:b", "same-value");
    registry.hold("local:a", "abc");  // too short: only ends a's old value
    EXPECT_TRUE(registry.contains("same-value"));
    EXPECT_FALSE(registry.contains("abc"));
    registry.release("local:b");
    EXPECT_FALSE(registry.contains("same-value"));
}

TEST(SecretRegistry, FullRegistryDropsOldestPlainValueAndNeverEmpties) {
    SecretRegistry registry(4);
    registry.hold("vault:token", "held-token");
    registry.add("plain-1");
    registry.add("plain-2");
    registry.add("plain-3");
    registry.add("plain-1");  // registered again: now the youngest
    EXPECT_EQ(registry.size(), 4u);

    registry.add("plain-4");
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_FALSE(registry.contains("plain-2"));
    for (const auto* kept : {"held-token", "plain-1", "plain-3", "plain-4"})
        EXPECT_TRUE(registry.contains(kept)) << kept;

    // A value already present takes no room.
    registry.add("plain-3");
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_TRUE(registry.contains("plain-1"));
}

TEST(SecretRegistry, CurrentValuesAreKeptPastTheBound) {
    SecretRegistry registry(2);
    registry.add("plain-1");
    registry.hold("h1", "held-1");
    registry.hold("h2", "held-2");  // the plain value gives way
    EXPECT_FALSE(registry.contains("plain-1"));
    registry.hold("h3", "held-3");  // nothing may go: the registry grows
    registry.add("plain-2");
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_EQ(scrubbed(registry, "held-1 held-2 held-3 plain-2"), "*** *** *** ***");
}

TEST(SecretRegistry, DefaultBoundKeepsEarlierValuesWhenFull) {
    SecretRegistry registry;
    registry.hold("local:db", "database-password");
    for (std::size_t i = 0; i < SecretRegistry::kDefaultBound + 10; ++i) registry.add("value-" + std::to_string(i));
    EXPECT_EQ(registry.size(), SecretRegistry::kDefaultBound);
    EXPECT_EQ(scrubbed(registry, "database-password"), "***");
    EXPECT_FALSE(registry.contains("value-0"));
    EXPECT_TRUE(registry.contains("value-" + std::to_string(SecretRegistry::kDefaultBound + 9)));
}

// Rotation and plain registrations at the bound on other threads never
// unmask the value a holder keeps, and never tear a scrub.
TEST(SecretRegistry, ConcurrentChangesKeepHeldValueMasked) {
    SecretRegistry registry(64);
    registry.hold("vault:token", "steady-token");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string value = "value-" + std::to_string(w) + "-" + std::to_string(i);
                registry.add(value);
                registry.hold("rotating-" + std::to_string(w), value + "-held");
                if (i % 3 == 0) registry.remove(value);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(scrubbed(registry, "auth steady-token end"), "auth *** end");
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_LE(registry.size(), 64u);
}

TEST(ProcessWideSecrets, ScrubTextsAndJsonStrings) {
    register_secret_value("proc-wide-secret");
    hold_secret_value("test:holder", "held-wide-secret");

    std::string text = "x proc-wide-secret y";
    EXPECT_EQ(redact_secret_values(std::move(text)), "x *** y");
    std::string untouched = "nothing to mask in a long enough text";
    const char* before = untouched.data();
    const std::string back = redact_secret_values(std::move(untouched));
    EXPECT_EQ(back.data(), before);  // the same text, not a copy

    EXPECT_EQ(scrub_secrets("bad value 'held-wide-secret' at line 3"), "bad value '***' at line 3");

    auto value =
        nlohmann::json::parse(R"({"proc-wide-secret":["proc-wide-secret",{"n":1,"s":"a held-wide-secret"}],"t":true})");
    redact_secret_values_in_json(value);
    EXPECT_EQ(value, nlohmann::json::parse(R"({"proc-wide-secret":["***",{"n":1,"s":"a ***"}],"t":true})"));

    unregister_secret_value("proc-wide-secret");
    release_secret_value("test:holder");
    EXPECT_EQ(scrub_secrets("proc-wide-secret held-wide-secret"), "proc-wide-secret held-wide-secret");
}

}  // namespace
}  // namespace kelm::secrets
