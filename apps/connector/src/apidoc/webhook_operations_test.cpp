/*
 * Checks which paths and security schemes a flow's webhook sources add to the published document.
 * Most tests build node texts with source(), join them into a JSON array and pass it to
 * describe(), which parses the flow, runs add_webhook_operations and returns the collected parts
 * for comparison. The signature test skips the flow and calls webhook_security_scheme on signature
 * values directly. Each describe() call starts from fresh parts, so no test or table row sees the
 * output of another.
 */
#include "apidoc/webhook_operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::apidoc {
namespace {

struct Built {
    DocumentParts parts;
    json flow;
};

// A flow of the given nodes (and edges) in one flow "Orders", described.
Built describe(const std::string& nodes, const std::string& edges = "[]",
               const std::string& flows = R"([{"id":"f1","name":"Orders"},{"id":"off","disabled":true}])") {
    // The arguments are pasted in as JSON text, so each must be a complete array; text that does
    // not parse throws and fails the test. The default flows hold a live "f1" and a disabled
    // "off", which a node joins through its "flow" member.
    Built out;
    out.flow = json::parse(R"({"flows":)" + flows + R"(,"nodes":)" + nodes + R"(,"edges":)" + edges + "}");
    const auto catalogue = events::EventCatalogue::in_memory();
    add_webhook_operations(out.flow, *catalogue, live_node_ids(out.flow), out.parts);
    return out;
}

// Sets only a signature, so tests using it also pin the defaults for the body limit, the answer
// mode and the allow list. It names no timestamp header either.
const std::string kHmac = R"({"signature":{"scheme":"hmac_sha256","header":"X-Sig","secret":"${HOOK_SECRET}"}})";

std::string source(const std::string& id, const std::string& match, const std::string& webhook,
                   const std::string& extra = "") {
    // The quote closing `match` comes before `extra`, so `extra` has to begin with a comma, as in
    // `,"disabled":true`. Nothing is escaped: a quote inside an argument would break the JSON.
    std::string node = R"({"id":")" + id + R"(","type":"source","flow":"f1","match":")" + match + "\"" + extra;
    // An empty `webhook` leaves the member out altogether instead of writing an empty value, which
    // would not parse.
    if (!webhook.empty()) node += R"(,"webhook":)" + webhook;
    return node + "}";
}

TEST(WebhookOperations, NodesThatDoNotQualifyGiveNothing) {
    // Each row breaks one condition for being published. Two nodes are spelled out by hand because
    // source() fixes the type to "source" and the flow to "f1".
    const struct {
        const char* what;
        std::string node;
    } cases[] = {
        {"not a source", R"({"id":"a","type":"http_in","flow":"f1","match":"webhook:orders","webhook":)" + kHmac + "}"},
        {"disabled node", source("a", "webhook:orders", kHmac, R"(,"disabled":true)")},
        {"disabled flow", R"({"id":"a","type":"source","flow":"off","match":"webhook:orders","webhook":)" + kHmac + "}"},
        {"bare prefix", source("a", "webhook:", kHmac)},
        {"other source", source("a", "ridozud:*", kHmac)},
        {"no webhook object", source("a", "webhook:orders", "")},
        {"no signature", source("a", "webhook:orders", R"({"respond":"on_done"})")},
        {"unknown scheme", source("a", "webhook:orders", R"({"signature":{"scheme":"md5","secret":"x"}})")},
    };
    for (const auto& c : cases) {
        const auto built = describe("[" + c.node + "]");
        // Both parts are checked, since a scheme left behind without its path would also be a
        // wrong document. `what` names the failing row, and the loop goes on to the remaining
        // ones.
        EXPECT_TRUE(built.parts.paths.empty()) << c.what;
        EXPECT_TRUE(built.parts.security_schemes.empty()) << c.what;
    }
}

TEST(WebhookOperations, OperationOfAnHmacHook) {
    const auto built = describe("[" + source("in", "webhook:order-in", kHmac) + "]");
    // `built` is const, so these lookups cannot insert a missing path and thereby falsify the size
    // check below; the const operator[] requires the key to exist.
    const json& op = built.parts.paths["/api/hooks/order-in"]["post"];
    EXPECT_EQ(built.parts.paths.size(), 1u);
    // The key is "hook_" plus the name with its hyphen folded to an underscore: `order-in` gives
    // `hook_order_in`. The path and the summary keep the name unfolded.
    EXPECT_EQ(op["operationId"], "hook_order_in");
    EXPECT_EQ(op["tags"], json::array({"Webhooks"}));
    EXPECT_EQ(op["summary"], "Signed webhook `order-in` (flow Orders)");
    // The limit of 1048576 bytes (1024 * 1024) and the wait for the flow to finish are defaults
    // here, as kHmac sets neither.
    EXPECT_EQ(op["description"],
              "Public endpoint of the flow source `webhook:order-in` (flow \"Orders\"). No bearer token: the call is "
              "authenticated by its signature alone. The body must be a JSON object of at most 1048576 bytes. Answers "
              "after the flow has finished with the record (200 done / 422 failed / 503 retry / 202 still running after "
              "`wait_ms`).");
    // The requirement has to use the same key as the entry in security_schemes, or it would refer
    // to nothing. The inner array is empty because an apiKey scheme has no scopes to list.
    EXPECT_EQ(op["security"], json::parse(R"([{"hook_order_in":[]}])"));
    EXPECT_EQ(op["parameters"], json::array());
    EXPECT_EQ(op["requestBody"], json::parse(R"({"required":true,"content":{"application/json":
        {"schema":{"type":"object","additionalProperties":true}}}})"));
    // Comparing the whole list also proves what is absent: there is no 403, because this hook has
    // no allow list.
    std::vector<std::string> codes;
    for (const auto& [code, response] : op["responses"].items()) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<std::string>{"200", "202", "400", "401", "404", "413", "422", "503"}));
    EXPECT_EQ(op["responses"]["401"], json_body("Signature missing or wrong (counted, never routed)", error_ref()));
    // `source` carries the node's id "in", not the hook name "order-in".
    EXPECT_EQ(op["x-kelm-loom"], json::parse(R"({"flow":"Orders","source":"in","respond":"on_done",
        "signature_scheme":"hmac_sha256"})"));
    EXPECT_EQ(built.parts.security_schemes["hook_order_in"],
              json::parse(R"({"type":"apiKey","in":"header","name":"X-Sig","description":
        "HMAC-SHA256 over the raw request body with the shared secret of hook `order-in`, hex encoded."})"));
}

TEST(WebhookOperations, SettingsShapeTheDescriptionAndResponses) {
    const struct {
        const char* what;
        std::string webhook;
        std::string contains;
        bool forbidden;
    } cases[] = {
        {"body limit", R"({"signature":{"scheme":"globaltix","secret":"s"},"max_body_bytes":4096})",
         "at most 4096 bytes", false},
        {"on receipt", R"({"signature":{"scheme":"globaltix","secret":"s"},"respond":"on_receipt"})",
         "Answers as soon as the record is accepted into the flow (200 `accepted`); a later failure is not reported to "
         "the sender.",
         false},
        {"empty allow list", R"({"signature":{"scheme":"globaltix","secret":"s"},"allow_ips":[]})", "", false},
        {"allow list", R"({"signature":{"scheme":"globaltix","secret":"s"},"allow_ips":["10.0.0.0/8"]})", "", true},
    };
    for (const auto& c : cases) {
        const auto built = describe("[" + source("in", "webhook:g", c.webhook) + "]");
        const json& op = built.parts.paths["/api/hooks/g"]["post"];
        EXPECT_NE(op["description"].get<std::string>().find(c.contains), std::string::npos) << c.what;
        // A 403 is documented only when the allow list has an entry; an empty list counts like a
        // missing one.
        EXPECT_EQ(op["responses"].contains("403"), c.forbidden) << c.what;
        EXPECT_TRUE(op["responses"].contains("422")) << c.what;  // also for on_receipt hooks
    }
    // Picks the "on receipt" row by its position, so reordering the table would break this check.
    const auto receipt = describe("[" + source("in", "webhook:g", cases[1].webhook) + "]");
    EXPECT_EQ(receipt.parts.paths["/api/hooks/g"]["post"]["x-kelm-loom"]["respond"], "on_receipt");
}

TEST(WebhookOperations, SecuritySchemeOfEachSignatureKind) {
    using namespace sources::webhook;
    // Signatures are filled by position, so the order of their fields matters. A row whose
    // `scheme` is null is checked by pieces of its description only, and its `parameters` are not
    // compared. In the last row the tolerance of 30 reaches the description, while 420 appears
    // nowhere in the expected text.
    const struct {
        const char* what;
        SignatureSpec signature;
        json scheme;
        json parameters;
    } cases[] = {
        {"hmac with everything",
         HmacSha256Signature{"X-Hub-Signature-256", "s", SignatureEncoding::base64, "sha256=", "X-Ts", 300},
         json::parse(R"({"type":"apiKey","in":"header","name":"X-Hub-Signature-256","description":
            "HMAC-SHA256 over `{timestamp}.{raw body}` with the shared secret of hook `h`, base64 encoded, prefixed with `sha256=`. A timestamp more than 300 s from the server clock is rejected."})"),
         json::parse(R"([{"name":"X-Ts","in":"header","required":true,"description":
            "Send time, unix seconds or RFC 3339; part of the signed text.","schema":{"type":"string"}}])")},
        {"doku defaults", DokuSignature{"MCH-1", "s", std::nullopt, std::nullopt},
         json::parse(R"({"type":"apiKey","in":"header","name":"Signature","description":
            "DOKU Non-SNAP notification signature: `Signature: HMACSHA256=` + base64(HMAC-SHA256(secret key, component)), where the component is the lines `Client-Id:<h>`, `Request-Id:<h>`, `Request-Timestamp:<h>`, `Request-Target:/api/hooks/h`, `Digest:<base64(SHA-256(body))>` joined by LF (no trailing newline)."})"),
         json::parse(R"([
            {"name":"Client-Id","in":"header","required":true,"description":"Must equal the configured client id.",
             "schema":{"type":"string","const":"MCH-1"}},
            {"name":"Request-Id","in":"header","required":true,"schema":{"type":"string"}},
            {"name":"Request-Timestamp","in":"header","required":true,"schema":{"type":"string"}}])")},
        {"doku target and tolerance", DokuSignature{"MCH-1", "s", "/notify", 60}, json(), json()},
        {"globaltix defaults", GlobaltixSignature{"s", {}, {}, {}, {}, {}},
         json::parse(R"({"type":"http","scheme":"body-hmac","description":
            "GlobalTix notification signature, carried in the JSON body: `signature` = hex(HMAC-SHA256(notificationSecret, `<eventType>|<timestamp>`)). It does not cover the rest of the payload."})"),
         json::array()},
        {"globaltix fields", GlobaltixSignature{"s", "sig", "ev", "ts", 30, 420},
         json::parse(R"({"type":"http","scheme":"body-hmac","description":
            "GlobalTix notification signature, carried in the JSON body: `sig` = hex(HMAC-SHA256(notificationSecret, `<ev>|<ts>`)). It does not cover the rest of the payload. A timestamp more than 30 s from the server clock is rejected."})"),
         json::array()},
    };
    for (const auto& c : cases) {
        const auto [scheme, parameters] = webhook_security_scheme("h", c.signature);
        // This branch takes the row with its own target and tolerance. The configured `/notify`
        // must replace the default `/api/hooks/h`, which is the hook path built from the name "h".
        if (c.scheme.is_null()) {
            const std::string text = scheme["description"];
            EXPECT_NE(text.find("`Request-Target:/notify`"), std::string::npos) << c.what;
            // Matching the end also fixes the place of the tolerance sentence: it comes last,
            // after the component's description.
            EXPECT_TRUE(text.ends_with(" A `Request-Timestamp` more than 60 s from the server clock is rejected."))
                << c.what;
            continue;
        }
        EXPECT_EQ(scheme, c.scheme) << c.what;
        EXPECT_EQ(parameters, c.parameters) << c.what;
    }
}

TEST(WebhookOperations, NamesThatFoldToOneKeyKeepTheirOwnSchemes) {
    // The order of the nodes decides the keys. `a-b` takes `hook_a_b`; `a.b` folds to the same
    // text and gets `_2`; `a_b_2` then folds to `hook_a_b_2`, which is taken by now, and becomes
    // `hook_a_b_2_2`.
    const auto built = describe("[" + source("a", "webhook:a-b", kHmac) + "," +
                                source("b", "webhook:a.b", R"({"signature":{"scheme":"globaltix","secret":"s"}})") + "," +
                                source("c", "webhook:a_b_2", R"({"signature":{"scheme":"doku","client_id":"c","secret":"s"}})") +
                                "]");
    const struct {
        std::string path;
        std::string key;
        std::string scheme_type;
    } cases[] = {
        {"/api/hooks/a-b", "hook_a_b", "apiKey"},
        {"/api/hooks/a.b", "hook_a_b_2", "http"},
        {"/api/hooks/a_b_2", "hook_a_b_2_2", "apiKey"},
    };
    // Three entries mean that no scheme overwrote another, even where a suffixed key equals a
    // later hook's natural one.
    EXPECT_EQ(built.parts.security_schemes.size(), 3u);
    for (const auto& c : cases) {
        const json& op = built.parts.paths[c.path]["post"];
        EXPECT_EQ(op["operationId"], c.key) << c.path;
        EXPECT_EQ(op["security"], json::array({json{{c.key, json::array()}}})) << c.path;
        // The type tells the schemes apart: were `a.b` to share the key of `a-b`, its callers
        // would be told the wrong signature rule.
        EXPECT_EQ(built.parts.security_schemes[c.key]["type"], c.scheme_type) << c.path;
    }
    EXPECT_NE(built.parts.security_schemes["hook_a_b"]["description"].get<std::string>().find("hook `a-b`"),
              std::string::npos);
}

TEST(WebhookOperations, OneNameTwiceGivesOnePathAndTheLaterScheme) {
    // The same name twice is no clash of keys, so no suffix is added. The second node replaces
    // operation and scheme together, which keeps the path's `source` "b" in step with the scheme
    // that its callers must follow.
    const auto built = describe("[" + source("a", "webhook:orders", kHmac) + "," +
                                source("b", "webhook:orders", R"({"signature":{"scheme":"globaltix","secret":"s"}})") + "]");
    EXPECT_EQ(built.parts.paths.size(), 1u);
    EXPECT_EQ(built.parts.security_schemes.size(), 1u);
    EXPECT_EQ(built.parts.security_schemes["hook_orders"]["scheme"], "body-hmac");
    EXPECT_EQ(built.parts.paths["/api/hooks/orders"]["post"]["x-kelm-loom"]["source"], "b");
}

TEST(WebhookOperations, ValidatedEventTypeIsNamedEvenWhenUnknown) {
    // The edge from "in" to "v" is what ties the validate node to the hook.
    const auto built = describe(
        "[" + source("in", "webhook:pay", kHmac) + R"(,{"id":"v","type":"validate","flow":"f1","schema":"nobody.knows"}])",
        R"([{"from":"in","to":"v"}])");
    const json& op = built.parts.paths["/api/hooks/pay"]["post"];
    EXPECT_TRUE(op["description"].get<std::string>().ends_with(
        " The flow validates the record against the event type `nobody.knows`."));
    // The type is named in the description, but the body schema stays the open object that a hook
    // without validation gets.
    EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"],
              json::parse(R"({"type":"object","additionalProperties":true})"));
}

TEST(WebhookOperations, SecretNeverAppears) {
    const auto built = describe("[" + source("in", "webhook:x",
                                             R"({"signature":{"scheme":"hmac_sha256","header":"X-Sig","secret":"literal-s3cret"}})") +
                                "," + source("d", "webhook:d", R"({"signature":{"scheme":"doku","client_id":"c","secret":"doku-s3cret"}})") + "]");
    // Both secrets contain "s3cret", so one search covers both hooks. Only the published parts are
    // dumped; `built.flow` holds the secrets as input and would always match.
    const std::string text = json{{"paths", built.parts.paths}, {"schemes", built.parts.security_schemes}}.dump();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kelm::apidoc
