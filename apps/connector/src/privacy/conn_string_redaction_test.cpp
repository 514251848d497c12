#include "privacy/conn_string_redaction.hpp"

#include <gtest/gtest.h>

namespace kelm::privacy {
namespace {

TEST(RedactConnKeywords, PasswordValuesAreMaskedAsTheClientReadsThem) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"host=db user=app password=hunter22 dbname=plant", "host=db user=app password=*** dbname=plant"},
        {"password=hunter22", "password=***"},
        {"host=db password = 'p w\\'d' port=5432", "host=db password = *** port=5432"},
        {"password=a\\ b host=db", "password=*** host=db"},
        {"password='never closed host=db", "password=***"},
        {"password=one password=two", "password=*** password=***"},
        // The reader starts the next keyword right after a closing quote.
        {"host='db'password=secret dbname=plant", "host='db'password=*** dbname=plant"},
        {"dbname='plant'password='se cret' host=db", "dbname='plant'password=*** host=db"},
        // libpq skips the white space after "=", so the next pair is the value.
        {"password= host=db", "password= ***"},
        // Unicode white space separates pairs for the client: a no-break
        // space or an ideographic one around the keyword.
        {"host=db\u00A0password=s3cret dbname=plant", "host=db\u00A0password=*** dbname=plant"},
        {"host=db password\u00A0=\u00A0s3cret", "host=db password\u00A0=\u00A0***"},
        {"host=db\u3000password=s3cret", "host=db\u3000password=***"},
        // Inside a value it hides the rest, never leaving a tail shown.
        {"password=s3\u00A0cret host=db", "password=*** host=db"},
        // "password=" inside another value is no keyword, and a value ends
        // at Unicode white space: the pairs as the reader reads them.
        {"application_name='x password=' password='secret'", "application_name='x password=' password=***"},
        {"user=a'password=' password='s3cr3t'", "user=a'password=' password=***"},
        {"password=old\u00A0password = secret host=db", "password=***\u00A0password = *** host=db"},
        // Not the keyword: part of a longer word, or no "=" after it.
        {"host=db mypassword=x mode=password", "host=db mypassword=x mode=password"},
        {"the password is in the vault", "the password is in the vault"},
        {"password=", "password="},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_conn_keywords(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace kelm::privacy
