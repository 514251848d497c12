/*
 * Checks the path items built for mock services by parsing small JSON definitions into registry
 * entries and comparing the resulting JSON. Two helpers carry the tests: one reads a definition
 * into an entry, the other runs the builder and hands back the paths. The tests cover one complete
 * operation, then paths and parameters, responses, methods with ids and security, and finally
 * endpoints that meet on one path. Many expectations depend on an endpoint's position in its
 * definition, because that position is part of the operation id.
 */
#include "apidoc/mock_operations.hpp"

#include <gtest/gtest.h>

#include "apidoc/document_test_support.hpp"

#include <string>
#include <vector>

namespace kelm::apidoc {
namespace {

// Read, not checked: the builder describes whatever the registry holds,
// including forms the checks refuse (no response, an unknown method).
mock::MockEntry service(const std::string& name, const std::string& definition) {
    auto read = mock::MockService::from_value(json::parse(definition));
    EXPECT_TRUE(read) << definition;
    return mock::MockEntry{name, mock::MockOrigin::file, *read};
}

// Starts from empty parts on each call, so no path or spelling carries over from one case to the
// next. Schemas and security schemes are dropped; only the paths are compared.
json describe(const std::vector<mock::MockEntry>& services) {
    DocumentParts parts;
    add_mock_service_operations(services, parts);
    return parts.paths;
}

TEST(MockServiceOperations, OperationOfAnEndpoint) {
    const json paths = describe({service("netsuite", R"({"description":"ERP stand-in","endpoints":[
        {"method":"POST","path":"/services/rest/record/v1/journalEntry","sequence":"cycle",
         "responses":[{"status":201,"body":{"id":"1"}},{"status":409,"body":"taken"}]}]})")});
    // An assertion that stops the test, since the const lookup below must not be made with a
    // missing key.
    ASSERT_EQ(testing::member_names(paths), std::vector<std::string>{"/mock/netsuite/services/rest/record/v1/journalEntry"});
    const json& op = paths["/mock/netsuite/services/rest/record/v1/journalEntry"]["post"];
    EXPECT_EQ(op["operationId"], "mock_netsuite_post_0");
    // The endpoint has no name, so the summary falls back to the method and path as the definition
    // writes them, upper case included.
    EXPECT_EQ(op["summary"], "POST /services/rest/record/v1/journalEntry (netsuite)");
    EXPECT_EQ(op["description"],
              "Mock service `netsuite`: ERP stand-in. Answers from canned responses; never reaches the real system.");
    EXPECT_EQ(op["tags"], json::array({"Mock services"}));
    // An endpoint without templates or query rules still carries an empty list rather than no
    // member.
    EXPECT_EQ(op["parameters"], json::array());
    // Shows both default media types: the object body of 201 becomes application/json, the string
    // body of 409 text/plain. The 404 is not canned but added by the builder.
    EXPECT_EQ(op["responses"], json::parse(R"({
        "201":{"description":"Canned response","content":{"application/json":{"example":{"id":"1"}}}},
        "404":{"description":"No endpoint matched the request"},
        "409":{"description":"Canned response","content":{"text/plain":{"example":"taken"}}}})"));
    EXPECT_EQ(op["requestBody"], json::parse(R"({"required":false,"content":{"*/*":{"schema":{}}}})"));
    // The definition does not declare the service public, so the bearer requirement is expected.
    EXPECT_EQ(op["security"], json::parse(R"([{"bearerAuth":[]}])"));
    EXPECT_EQ(op["x-kelm-mock"], json::parse(R"({"service":"netsuite","sequence":"cycle"})"));
}

TEST(MockServiceOperations, PathsAndParameters) {
    // `parameters` lists names in output order: the rest template, then the other templates in
    // path order, then the query names. `page` is expected before `z` although the definition has
    // them the other way round, because a JSON object here is sorted by key.
    const struct {
        std::string endpoint;
        std::string path;
        std::vector<std::string> parameters;
    } cases[] = {
        {R"({"method":"GET","path":"/"})", "/mock/svc", {}},
        {R"({"method":"GET","path":"/a/{id}/b"})", "/mock/svc/a/{id}/b", {"id"}},
        {R"({"method":"GET","path":"/files/*"})", "/mock/svc/files/{rest}", {"rest"}},
        {R"({"method":"GET","path":"/o/{order}/l/{line}/*","query":{"z":"1","page":"*"}})",
         "/mock/svc/o/{order}/l/{line}/{rest}", {"rest", "order", "line", "page", "z"}},
        // braces inside a literal segment would read as a template
        {R"({"method":"GET","path":"/a{b}c/x"})", "/mock/svc/a%7Bb%7Dc/x", {}},
    };
    for (const auto& c : cases) {
        const json paths = describe({service("svc", R"({"endpoints":[)" + c.endpoint + "]}")});
        // Stops at the first missing path, because the lookup in the next line needs the key to
        // exist; the dump shows which path was built instead.
        ASSERT_TRUE(paths.contains(c.path)) << c.endpoint << " " << paths.dump();
        EXPECT_EQ(testing::parameter_names(paths[c.path]["get"]["parameters"]), c.parameters) << c.endpoint;
    }
    // Compares whole parameter objects where the table above compares only names. The rule `*`
    // gives required false for `page`, the rule `x` gives required true for `q`.
    const json rich = describe({service("svc", R"({"endpoints":[{"method":"GET","path":"/files/*","query":{"page":"*","q":"x"}}]})")});
    EXPECT_EQ(rich["/mock/svc/files/{rest}"]["get"]["parameters"], json::parse(R"([
        {"name":"rest","in":"path","required":true,"description":"The rest of the path (a trailing `*` in the endpoint).",
         "schema":{"type":"string"},"allowReserved":true},
        {"name":"page","in":"query","required":false,"description":"Matching rule of the mock endpoint.",
         "schema":{"type":"string","examples":["*"]}},
        {"name":"q","in":"query","required":true,"description":"Matching rule of the mock endpoint.",
         "schema":{"type":"string","examples":["x"]}}])"));
}

TEST(MockServiceOperations, Responses) {
    // `answers` is spliced into the endpoint object right after its path, so a filled one must
    // start with a comma. The expected value is the complete responses object; a status too many
    // fails as well as one missing.
    const struct {
        const char* what;
        std::string answers;
        json expected;
    } cases[] = {
        {"nothing canned", "", json::parse(R"({"200":{"description":"Canned response"},
            "404":{"description":"No endpoint matched the request"}})")},
        {"first of a status kept", R"(,"responses":[{"status":200,"body":1},{"status":200,"body":2,"delay_ms":5}])",
         json::parse(R"({"200":{"description":"Canned response","content":{"application/json":{"example":1}}},
            "404":{"description":"No endpoint matched the request"}})")},
        {"canned 404 and a delay", R"(,"responses":[{"status":404,"delay_ms":250}])",
         json::parse(R"({"404":{"description":"Canned response after 250 ms"}})")},
        {"single response with type", R"(,"response":{"status":200,"body":"<a/>","content_type":"application/xml"})",
         json::parse(R"({"200":{"description":"Canned response","content":{"application/xml":{"example":"<a/>"}}},
            "404":{"description":"No endpoint matched the request"}})")},
        {"responses win over response", R"(,"response":{"status":201},"responses":[{"status":202}])",
         json::parse(R"({"202":{"description":"Canned response"},"404":{"description":"No endpoint matched the request"}})")},
        {"timeout fault", R"(,"fault":{"kind":"timeout","every":2})",
         json::parse(R"({"200":{"description":"Canned response"},"404":{"description":"No endpoint matched the request"},
            "503":{"description":"Injected fault: Timeout"}})")},
        {"canned 503 kept over the fault", R"(,"responses":[{"status":503}],"fault":{"kind":"malformed","every":2})",
         json::parse(R"({"404":{"description":"No endpoint matched the request"},"503":{"description":"Canned response"}})")},
    };
    // The text after `answers` closes the endpoint, the list and the service, so a case must leave
    // its own braces balanced.
    for (const auto& c : cases) {
        const json paths = describe({service("s", R"({"endpoints":[{"method":"GET","path":"/x")" + c.answers + "}]}")});
        EXPECT_EQ(paths["/mock/s/x"]["get"]["responses"], c.expected) << c.what;
    }
}

TEST(MockServiceOperations, MethodsIdsAndSecurity) {
    // Three endpoints with positions 0, 1 and 2. `*` fills five methods, TRACE is unknown and
    // yields nothing, and the lower-case head joins the path that `*` has already opened.
    const json paths = describe({service("pub-api", R"({"public":true,"endpoints":[
        {"method":"*","path":"/any","name":"Anything"},{"method":"TRACE","path":"/t"},{"method":"head","path":"/any"}]})")});
    // `/t` is absent: an endpoint whose method is unknown does not leave an empty path item
    // behind.
    EXPECT_EQ(testing::member_names(paths), std::vector<std::string>{"/mock/pub-api/any"});
    const json& item = paths["/mock/pub-api/any"];
    // Five methods come from `*` and the sixth, head, from the third endpoint; options is not part
    // of `*`.
    EXPECT_EQ(testing::member_names(item), (std::vector<std::string>{"delete", "get", "head", "patch", "post", "put"}));
    // head ends in 2, not 1, because the skipped TRACE endpoint still uses up a position. The dash
    // of `pub-api` becomes an underscore in the ids. Only post, put and patch are expected to have
    // a request body.
    const struct {
        std::string method;
        std::string id;
        bool body;
    } cases[] = {{"get", "mock_pub_api_get_0", false},     {"post", "mock_pub_api_post_0", true},
                 {"put", "mock_pub_api_put_0", true},      {"patch", "mock_pub_api_patch_0", true},
                 {"delete", "mock_pub_api_delete_0", false}, {"head", "mock_pub_api_head_2", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(item[c.method]["operationId"], c.id);
        EXPECT_EQ(item[c.method].contains("requestBody"), c.body) << c.method;
        EXPECT_EQ(item[c.method]["security"], json::array()) << c.method;
    }
    // The two operations share a path but keep their own labels: the name given to the `*`
    // endpoint, and method plus path for the unnamed head.
    EXPECT_EQ(item["get"]["summary"], "Anything (pub-api)");
    EXPECT_EQ(item["head"]["summary"], "head /any (pub-api)");
    // Without a service description the colon is left out as well.
    EXPECT_EQ(item["get"]["description"], "Mock service `pub-api`. Answers from canned responses; never reaches the real system.");
}

TEST(MockServiceOperations, PathsOfOneShapeShareTheFirstSpelling) {
    // The second endpoint differs from the first only in its template name; the third repeats the
    // first spelling and so needs no renaming.
    const json paths = describe({service("erp", R"({"endpoints":[
        {"method":"GET","path":"/orders/{id}"},{"method":"DELETE","path":"/orders/{oid}"},
        {"method":"PUT","path":"/orders/{id}"}]})")});
    EXPECT_EQ(testing::member_names(paths), std::vector<std::string>{"/mock/erp/orders/{id}"});
    const json& item = paths["/mock/erp/orders/{id}"];
    EXPECT_EQ(testing::member_names(item), (std::vector<std::string>{"delete", "get", "put"}));
    // The parameter must be renamed along with the path: `oid` here would name a template that the
    // path does not contain.
    EXPECT_EQ(testing::parameter_names(item["delete"]["parameters"]), std::vector<std::string>{"id"});
    // Renaming leaves the id alone; the 1 is the endpoint's own position.
    EXPECT_EQ(item["delete"]["operationId"], "mock_erp_delete_1");
}

TEST(MockServiceOperations, LaterEndpointOfOnePathAndMethodWins) {
    // The trailing slash is dropped when the path is split, so both endpoints land on `/mock/s/x`
    // with the same method.
    const json paths = describe({service("s", R"({"endpoints":[
        {"method":"GET","path":"/x","name":"first"},{"method":"GET","path":"/x/","name":"second"}]})")});
    // Summary and id both come from the second endpoint, which shows that the operation is
    // replaced as a whole and not merged.
    EXPECT_EQ(paths["/mock/s/x"]["get"]["summary"], "second (s)");
    EXPECT_EQ(paths["/mock/s/x"]["get"]["operationId"], "mock_s_get_1");
}

}  // namespace
}  // namespace kelm::apidoc
