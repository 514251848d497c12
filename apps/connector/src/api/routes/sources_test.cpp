/*
 * Tests URL reading, source screening and the API replies without a network. `source_of` turns
 * JSON text into a source through the reader the POST route uses, and `FakeResolver` replaces name
 * lookup with fixed answers while it records the questions. Refusal texts are compared in full, so
 * a change of wording in the screening shows up here. The last test runs a real connector with a
 * scripted adapter to compare sources present from the start with one added later.
 */
#include "api/routes/sources.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "secrets/secrets_test_support.hpp"
#include "sources/runtime/connector.hpp"
#include "sources/runtime/test_adapters.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// The defaulted equality lets a whole vector of lookups be compared in one expectation.
struct Lookup {
    std::string host;
    std::uint16_t port;
    bool operator==(const Lookup&) const = default;
};

// Names resolve to a public address, except "private.example"; IP texts
// resolve to themselves. Each lookup is recorded.
class FakeResolver {
public:
    // The returned function holds `this`, so the `FakeResolver` has to stay in place and outlive
    // every use of it.
    iam::HostResolver resolver() {
        return [this](const std::string& host,
                      std::uint16_t port) -> std::expected<std::vector<iam::ResolvedAddress>, std::string> {
            lookups.push_back({host, port});
            // The name and the literal share one private address, so the private-range rule can be
            // reached through a lookup as well as directly.
            if (host == "private.example" || host == "10.0.0.5")
                return std::vector{iam::ResolvedAddress{{10, 0, 0, 5}}};
            // Sixteen bytes make it an IPv6 address; fifteen zeros and a final 1 are `::1`.
            if (host == "::1") {
                std::vector<std::uint8_t> loopback(16, 0);
                loopback[15] = 1;
                return std::vector{iam::ResolvedAddress{loopback}};
            }
            if (host == "nowhere.example") return std::unexpected("no such host");
            return std::vector{iam::ResolvedAddress{{93, 184, 216, 34}}};
        };
    }
    std::vector<Lookup> lookups;
};

sources::kinds::RuntimeSource source_of(const std::string& text) {
    auto source = sources::kinds::read_runtime_source_text(text);
    // `EXPECT_TRUE` is used because `ASSERT_TRUE` works only in functions returning void. The
    // message, with its call to `error()`, is evaluated only on failure, so a good source does not
    // reach it.
    EXPECT_TRUE(source) << text << ": " << source.error().chain();
    return source ? *source : sources::kinds::RuntimeSource{};
}

TEST(SourceUrlTest, SchemeHostAndPort) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        std::uint16_t port;
    };
    // Ports 99999, empty and "8a" cannot be read, so those rows expect the scheme's 80, while
    // "+81" expects 81. The host is read apart from the port: "+81" and "8a" stay part of the
    // expected host text, whereas a suffix of digits, or a lone ':', is cut off.
    const std::vector<Case> cases = {
        {"HTTPS://plant.example/api", "https", "plant.example", 443},
        {"http://plant.example", "http", "plant.example", 80},
        {"http://user:pw@10.0.0.5:8080/x?y#z", "http", "10.0.0.5", 8080},
        {"https://[::1]/status", "https", "::1", 443},
        {"https://[::1]:9443", "https", "::1", 9443},
        {"http://h.example:+81", "http", "h.example:+81", 81},
        {"http://h.example:99999", "http", "h.example", 80},
        {"http://h.example:", "http", "h.example", 80},
        {"http://h.example:8a", "http", "h.example:8a", 80},
        {"http://a@b@h.example:82?q", "http", "h.example", 82},
    };
    for (const auto& c : cases) {
        auto url = parse_source_url(c.url);
        // Stops the test at the first URL that fails to parse, since the lines below dereference
        // the result. Those use `EXPECT_EQ`, so one wrong field does not hide the others.
        ASSERT_TRUE(url) << c.url << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
    }
    EXPECT_EQ(parse_source_url("plant.example/api").error(), "url must be absolute (http:// or https://)");
    // The scheme is lower-cased before it is judged, so the message says 'ftp' for "FTP".
    EXPECT_EQ(parse_source_url("FTP://plant.example").error(), "scheme 'ftp' not allowed (http/https only)");
}

TEST(SourceScreenTest, ChecksByKind) {
    // Sits exactly on the length limit: alone it passes, and the next row adds one more 'a' to
    // make 65 characters.
    const std::string id64(64, 'a');
    struct Case {
        std::string body;
        bool allow_private;
        // The exact refusal expected; `std::nullopt` means the source passes.
        std::optional<std::string> refused;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"inject","id":")" + id64 + R"(","payload":{}})", true, std::nullopt},
        {R"({"kind":"inject","id":")" + id64 + R"(a","payload":{}})", true, "id must be 1-64 chars of [A-Za-z0-9._-]"},
        {R"({"kind":"inject","id":"","payload":{}})", true, "id must be 1-64 chars of [A-Za-z0-9._-]"},
        {R"({"kind":"inject","id":"a b","payload":{}})", true, "id must be 1-64 chars of [A-Za-z0-9._-]"},
        {R"({"kind":"inject","id":"a/b","payload":{}})", true, "id must be 1-64 chars of [A-Za-z0-9._-]"},
        {R"({"kind":"inject","id":"pr\u00e9","payload":{}})", true, "id must be 1-64 chars of [A-Za-z0-9._-]"},
        {R"({"kind":"http","id":"h","url":"ftp://x.example"})", true, "scheme 'ftp' not allowed (http/https only)"},
        {R"({"kind":"http","id":"h","url":"x.example"})", true, "url must be absolute (http:// or https://)"},
        {R"({"kind":"http","id":"h","url":"http://u@private.example:8080/"})", false,
         "private.example -> 10.0.0.5 refused: private range"},
        {R"({"kind":"http","id":"h","url":"http://u@private.example:8080/"})", true, std::nullopt},
        {R"({"kind":"http","id":"h","url":"https://[::1]/"})", true, "::1 -> ::1 refused: loopback"},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","method":"post"})", true, std::nullopt},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","method":"DELETE"})", true,
         "http method 'DELETE' not allowed"},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","method":""})", true, "http method '' not allowed"},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","headers":{"X-Key":"${secret:peerkey}"}})", true,
         "header 'X-Key' holds a ${...} reference, which a run-time source does not read: give the value, which is "
         "kept sealed"},
        {R"({"kind":"http","id":"h","url":"https://plant.example/${secret:path}"})", true,
         "url holds a ${...} reference, which a run-time source does not read: give the value, which is kept sealed"},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","headers":{"X-Key":"plain"}})", true, std::nullopt},
        // Texts with a "${" that is no reference the configuration reads.
        {R"({"kind":"http","id":"h","url":"https://plant.example/","headers":{"X-Key":"k9${Qa7!x"}})", true,
         std::nullopt},
        {R"x({"kind":"http","id":"h","url":"https://plant.example/","body":"rate(x[${1m}])"})x", true, std::nullopt},
        {R"({"kind":"http","id":"h","url":"https://plant.example/","body":"${HOME}"})", true,
         "body holds a ${...} reference, which a run-time source does not read: give the value, which is kept "
         "sealed"},
        {R"({"kind":"modbus","id":"m","transport":"RTU","serial_port":"COM3"})", true, std::nullopt},
        {R"({"kind":"modbus","id":"m","transport":"rtu","serial_port":"/dev/ttyUSB0"})", true, std::nullopt},
        {R"({"kind":"modbus","id":"m","transport":"rtu","serial_port":"com3"})", true,
         "serial_port must be a /dev/tty* or COM* device"},
        {R"({"kind":"modbus","id":"m","transport":"rtu","serial_port":"/dev/tty/../sda"})", true,
         "serial_port must be a /dev/tty* or COM* device"},
        {R"({"kind":"modbus","id":"m","transport":"rtu"})", true, "serial_port must be a /dev/tty* or COM* device"},
        // Blanks around the word do not turn the serial transport into TCP.
        {R"({"kind":"modbus","id":"m","transport":"rtu ","host":"1.1.1.1","serial_port":"/tmp/x"})", true,
         "serial_port must be a /dev/tty* or COM* device"},
        {R"({"kind":"modbus","id":"m","transport":" Rtu","serial_port":"/dev/ttyS0"})", true, std::nullopt},
        {R"({"kind":"modbus","id":"m","transport":"tcp","host":"10.0.0.5","serial_port":"x"})", false,
         "10.0.0.5 -> 10.0.0.5 refused: private range"},
        {R"({"kind":"ethernetip","id":"e","host":"nowhere.example"})", true,
         "cannot resolve nowhere.example: no such host"},
        {R"({"kind":"postgres","id":"q","query":"  select 1 ;; "})", true, std::nullopt},
        {R"({"kind":"clickhouse","id":"q","query":"WITH a AS (SELECT 1) SELECT * FROM a"})", true, std::nullopt},
        {R"({"kind":"postgres","id":"q","query":"select 1; ;"})", true,
         "query must be a single statement without comments"},
        {R"({"kind":"postgres","id":"q","query":"select 1 -- x"})", true,
         "query must be a single statement without comments"},
        {R"({"kind":"postgres","id":"q","query":"select '/*'"})", true,
         "query must be a single statement without comments"},
        {R"({"kind":"clickhouse","id":"q","query":"UPDATE t SET a = 1"})", true,
         "query must start with SELECT or WITH"},
        {R"({"kind":"clickhouse","id":"q","query":"SELECTX 1"})", true, "query must start with SELECT or WITH"},
        {R"({"kind":"mqtt","id":"s","topic":"a/b"})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeResolver dns;
        // Comparing optionals covers both outcomes: a pass where a refusal was expected fails the
        // row, and so does a refusal with another text.
        EXPECT_EQ(screen_runtime_source(source_of(c.body), c.allow_private, dns.resolver()), c.refused) << c.body;
    }
}

TEST(SourceScreenTest, HostCheckedOnTheUrlsPortAndLocalhostNeverResolved) {
    FakeResolver dns;
    // The result is ignored, as this call matters for the lookup it leaves behind: the URL's own
    // 8081 instead of 80, and the host without `u:p@`.
    screen_runtime_source(source_of(R"({"kind":"http","id":"h","url":"http://u:p@plant.example:8081/x"})"), true,
                          dns.resolver());
    screen_runtime_source(source_of(R"({"kind":"http","id":"h","url":"https://[::1]"})"), true, dns.resolver());
    // Order and number count as well: one lookup for each screening, with the brackets gone from
    // `::1` and 443 taken from the scheme.
    EXPECT_EQ(dns.lookups, (std::vector<Lookup>{{"plant.example", 8081}, {"::1", 443}}));
    auto refused =
        screen_runtime_source(source_of(R"({"kind":"http","id":"h","url":"http://localhost/"})"), true, dns.resolver());
    EXPECT_TRUE(refused);
    // Still the two lookups from before, so `localhost` was refused by its name without asking the
    // resolver, even with private ranges allowed.
    EXPECT_EQ(dns.lookups.size(), 2U);
}

TEST(SourcesApiTest, RefusalsNameTheRequestKey) {
    FakeResolver dns;
    // The connector is null and the id is bad at once. Getting the id's refusal shows that the
    // screening comes before the check for a running connector.
    const auto reply =
        SourcesApi::add(nullptr, source_of(R"({"kind":"inject","id":"a b","payload":{}})"), true, dns.resolver());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json::parse(R"({"ok":false,"key":"inject:a b",
        "error":"id must be 1-64 chars of [A-Za-z0-9._-]"})"));
    // With no connector, removal reports `ok` false without an `error`, and the list is an empty
    // array instead of null.
    EXPECT_EQ(SourcesApi::remove(nullptr, "inject:x").body, json::parse(R"({"ok":false,"key":"inject:x"})"));
    EXPECT_EQ(SourcesApi::list(nullptr).body, json::parse(R"({"sources":[]})"));
}

// The dashboard offers Remove only for the sources added at run time.
TEST(SourcesApiTest, TheListSaysWhichSourcesWereAddedAtRunTime) {
    // Declared before the connector, so it is destroyed after it and the data directory is there
    // for the connector's whole life.
    secrets::testing::TempDir dir;
    connector::ConnectorInputs in;
    in.data_dir = dir.path();
    in.hub = std::make_shared<connector::DataHub>(16);
    // Stands for a source that was there from the start, so its row must not be marked as added at
    // run time.
    in.adapters.push_back(std::make_unique<connector::testing_support::ScriptedAdapter>("plc"));
    // `in` is moved from here, adapters included, and must not be used afterwards.
    auto created = connector::Connector::create(std::move(in));
    ASSERT_TRUE(created) << created.error().chain();
    auto& runtime = **created;
    ASSERT_TRUE(runtime.add_runtime_source(source_of(R"({"kind":"inject","id":"tick","payload":{"n":1}})")));

    // `auto` makes a copy; a reference into the temporary reply's body would dangle after this
    // line.
    const auto rows = SourcesApi::list(&runtime).body["sources"];
    std::map<std::string, bool> added;
    for (const auto& row : rows) added[row["key"].get<std::string>()] = row["runtime"].get<bool>();
    // The map merges rows with the same key, so a size of two shows two distinct sources. Without
    // this check the loop below would also pass on an empty list.
    ASSERT_EQ(added.size(), 2u) << rows.dump();
    // One comparison tests both directions: the flag must be true for `inject:tick` and false for
    // the other key, whatever that key's exact text is.
    for (const auto& [key, runtime_added] : added) EXPECT_EQ(runtime_added, key == "inject:tick") << key;
}

}  // namespace
}  // namespace kelm::api::routes
