// Rendering node field templates from a record in each encoding, with the
// refusals in their own words, and resolving connection settings, which
// must yield a value.
#include "flow/conn/conn_render.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "flow/node_env/node_env_test_support.hpp"

namespace kelm::pipeline::conn {
namespace {

using nlohmann::json;
using node_env::testing_support::env_with;
using node_env::testing_support::table_providers;
using node_env::testing_support::Texts;

// Both helpers fold a result into one string, "=" before a value and "!" before an error message,
// so one table column can hold either outcome. An empty value shows as "=", which keeps it apart
// from a failure.
class ConnRender : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KELM_CONN_HOST", "erp.example", 1);
        ::unsetenv("KELM_CONN_UNSET");
        // Collects the names the secret table is asked for; a new list for each test keeps the
        // counts apart.
        asked_ = std::make_shared<Texts>();
        // The pattern lets through the three secrets of the table and refuses `secret:other`,
        // which gives the tests a name that fails on the allowlist and not on the lookup.
        env_ = env_with({"secret:api_*"},
                        table_providers({{"api_key", "k y"}, {"api_nl", "tok\n"}, {"api_blank", ""}}, asked_));
        // KELM_CONN_UNSET is allowed but has no value, so the tests reach the code behind the
        // allowlist check: empty text in a template, an error in a setting.
        env_->env_names = {"KELM_CONN_HOST", "KELM_CONN_UNSET"};
        env_->vars = [](std::string_view name) -> std::optional<std::string> {
            if (name == "SITE") return "le eds";
            return std::nullopt;
        };
    }

    std::string render(std::string_view text, RenderMode mode) {
        auto out = render_conn_value(text, record_, mode, *env_);
        return out ? "=" + *out : "!" + out.error().message;
    }

    // Runs the coroutine to its end on an io_context of its own. run() returns when no work is
    // left, so get() finds the future ready, and it rethrows anything the coroutine threw. The
    // caller's text and label outlive the call because this function blocks until then.
    std::string resolve(std::string_view text, std::string_view label = "sftp host") {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, resolve_conn_refs(*env_, text, label), boost::asio::use_future);
        io.run();
        auto out = done.get();
        return out ? "=" + *out : "!" + out.error().message;
    }

    // In the raw literal the backslashes are left for the JSON parser, so `nl` holds a real line
    // feed and `quote` ends in one backslash. `order.id` mixes a space, a slash, a two-byte letter
    // and the unreserved `~` and `.`, which URL encoding has to treat differently.
    json record_ = json::parse(R"({
        "order": {"id": "A 1/é~.", "qty": 12.5, "tags": {"b": 1, "a": [true, null]}},
        "items": [{"sku": "S-1"}, {"sku": "S-2"}],
        "quote": "say \"hi\"\\",
        "mark": "it's <b>&",
        "frag": "a<b/>c",
        "prefixed": "<ns:item>1</ns:item>",
        "open": "<b>",
        "dtd": "<!DOCTYPE x []><x/>",
        "att": "AT&T",
        "nbsp": "&nbsp;",
        "lt_attr": "<a x=\"<\"/>",
        "twice": "<a x='1' x='2'/>",
        "nl": "a\nb",
        "dot": ".",
        "dots": "..",
        "more_dots": "..."
    })");
    std::shared_ptr<Texts> asked_;
    std::shared_ptr<node_env::HttpEnv> env_;
};

TEST_F(ConnRender, FillsRecordPathsAndEncodesByMode) {
    struct Case {
        const char* text;
        RenderMode mode;
        const char* out;
    };
    // For `order.id` in mode Url, the space becomes %20, the slash %2F and the letter its two
    // UTF-8 bytes %C3%A9, while `~` and `.` stay; the value thus remains one path segment. In the
    // list of two items, `+0` reads as index 0, while `-1` and `2` find nothing and give empty
    // text.
    const Case cases[] = {
        {"no placeholders ${} $ {x}", RenderMode::Raw, "=no placeholders ${} $ {x}"},
        {"/orders/${order.id}", RenderMode::Url, "=/orders/A%201%2F%C3%A9~."},
        // A dot segment would take the path up or stay; every other dot stays.
        {"/orders/${dots}/status", RenderMode::Url, "=/orders/%2E%2E/status"},
        {"/orders/${dot}/status", RenderMode::Url, "=/orders/%2E/status"},
        {"/orders/${more_dots}/v${order.qty}", RenderMode::Url, "=/orders/.../v12.5"},
        {"/orders/${dots}", RenderMode::Raw, "=/orders/.."},
        {"${order.qty}", RenderMode::Raw, "=12.5"},
        {"${order.tags}", RenderMode::Raw, "={\"a\":[true,null],\"b\":1}"},
        {"[${order.missing}]", RenderMode::Raw, "=[]"},
        {"[${nothing.at.all}]", RenderMode::Url, "=[]"},
        {"${items.0.sku}|${items.+0.sku}|${items.-1.sku}|${items.2.sku}", RenderMode::Raw, "=S-1|S-1||"},
        {"{\"q\":\"${quote}\"}", RenderMode::Json, "={\"q\":\"say \\\"hi\\\"\\\\\"}"},
        {"${mark}", RenderMode::Xml, "=it&apos;s &lt;b&gt;&amp;"},
        {"${mark}", RenderMode::Html, "=it&#39;s &lt;b&gt;&amp;"},
        {"${mark}", RenderMode::Raw, "=it's <b>&"},
        {"${nl}", RenderMode::Raw, "=a\nb"},
        {"<v>${xml:frag}</v>", RenderMode::Xml, "=<v>a<b/>c</v>"},
        // The document the fragment goes into declares its prefixes.
        {"<v xmlns:ns=\"urn:x\">${xml:prefixed}</v>", RenderMode::Xml,
         "=<v xmlns:ns=\"urn:x\"><ns:item>1</ns:item></v>"},
        {"<v>${xml: frag }</v>", RenderMode::Xml, "=<v>a<b/>c</v>"},
        {"<v>${xml:order.missing}</v>", RenderMode::Xml, "=<v></v>"},
        {"${xml:frag}", RenderMode::Raw, "="},  // "xml:" is a record path outside mode Xml
        {"${KELM_CONN_HOST}/${KELM_CONN_UNSET}", RenderMode::Raw, "=erp.example/"},
        {"${secret:api_key}", RenderMode::Url, "=k%20y"},
        {"${ var:SITE }", RenderMode::Url, "=le%20eds"},
    };
    // The template is printed on a mismatch to tell the rows apart, and EXPECT lets the remaining
    // rows run.
    for (const auto& c : cases) EXPECT_EQ(render(c.text, c.mode), c.out) << c.text;
}

// Error messages are compared in full where this service words them, so a change to a message has
// to be made here as well.
TEST_F(ConnRender, RefusesInItsOwnWordsAndReportsOnlyTheFirst) {
    struct Case {
        const char* text;
        RenderMode mode;
        std::string out;
    };
    // Shared by two rows: `${PATH}${HOME}` has two names off the allowlist, yet the text must be
    // the same as for `${PATH}` alone.
    const std::string not_allowed =
        "!environment variable ${PATH} is not allowed in http templates (add it to "
        "transform.executor.http_env_allowlist)";
    // `api_nl` is allowed and found; it is refused for its trailing line feed, and only in mode
    // Header. The message quotes the placeholder and not the value, so the secret stays out of the
    // error text.
    const Case cases[] = {
        {"${PATH}", RenderMode::Raw, not_allowed},
        {"${PATH}${HOME}", RenderMode::Raw, not_allowed},
        {"${secret:api_nl}", RenderMode::Header,
         "!${secret:api_nl} contains a line break; refusing to put it in a header"},
        {"${nl}", RenderMode::Header, "!${nl} contains a line break; refusing to put it in a header"},
        {"${secret:other}", RenderMode::Raw,
         "!secret 'other' used by an http node template is not allowed (add `secret:other` to "
         "transform.executor.http_env_allowlist)"},
        {"${var:NOPE}", RenderMode::Raw,
         "!variable ${var:NOPE} used by an http node template is not defined in this environment"},
        // The parser takes these, but the text would go out unchanged into a body that is then not XML.
        {"<v>${xml:att}</v>", RenderMode::Xml,
         "!${xml:att} is not a well-formed XML fragment: invalid XML: '&' does not start a reference"},
        {"${xml:nbsp}", RenderMode::Xml,
         "!${xml:nbsp} is not a well-formed XML fragment: invalid XML: '&' does not start a reference"},
        {"${xml:lt_attr}", RenderMode::Xml,
         "!${xml:lt_attr} is not a well-formed XML fragment: invalid XML: '<' in an attribute value"},
        {"${xml:twice}", RenderMode::Xml,
         "!${xml:twice} is not a well-formed XML fragment: invalid XML: attribute 'x' given twice"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, c.mode), c.out) << c.text;

    // Only the start of the message is compared here and for the document type below; what follows
    // is the reason given by the XML code.
    const std::string unclosed = render("${xml:open}", RenderMode::Xml);
    EXPECT_TRUE(unclosed.starts_with("!${xml:open} is not a well-formed XML fragment: invalid XML: ")) << unclosed;
    // Inside the wrapping element the DOCTYPE stands in element content, where XML does not allow
    // one.
    const std::string doctype = render("${xml:dtd}", RenderMode::Xml);
    EXPECT_TRUE(doctype.starts_with("!${xml:dtd} is not a well-formed XML fragment: invalid XML: ")) << doctype;
    // A blank secret is no failure of a template: only connection settings must yield a value.
    EXPECT_EQ(render("[${secret:api_blank}]", RenderMode::Raw), "=[]");
}

// Settings are stricter than templates: an unset variable, a blank secret and `${}` each fail
// here, while a template renders the first two as empty text and keeps `${}` as it stands. The
// label passed in appears in the messages.
TEST_F(ConnRender, ResolvesConnectionSettingsWhichMustYieldAValue) {
    // Plain text without references passes through, with the spaces around it trimmed.
    EXPECT_EQ(resolve("  abc  "), "=abc");
    EXPECT_EQ(resolve("${KELM_CONN_HOST}:22"), "=erp.example:22");
    EXPECT_EQ(resolve("${secret:api_key}", "sftp credentials"), "=k y");
    // Fetched ahead of the expansion, then read by it (the table store keeps no cache).
    EXPECT_EQ(*asked_, (Texts{"api_key", "api_key"}));
    EXPECT_EQ(resolve("${KELM_CONN_UNSET}"), "!environment variable ${KELM_CONN_UNSET} used by sftp host is not set");
    EXPECT_EQ(resolve("${}", "imap mailbox"),
              "!imap mailbox may only reference environment variables or secrets, got ${}");
    EXPECT_EQ(resolve("${secret:api_blank}", "smtp credentials"),
              "!secret ${secret:api_blank} used by smtp credentials is empty");
}

}  // namespace
}  // namespace kelm::pipeline::conn
