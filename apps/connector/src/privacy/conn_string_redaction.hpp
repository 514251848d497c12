// Turns a connection string in the keyword/value form ("host=db
// password=x dbname=plant") into a text that can be shown: the value of
// every `password` keyword becomes the mask word, the rest stays as written.
#pragma once

#include <string>
#include <string_view>

namespace kelm::privacy {

// A value is read as the PostgreSQL client reads it: white space around "="
// is skipped, a value in single quotes runs to the closing quote, any other
// to the next white space, and a backslash takes the character after it
// literally in both. A keyword counts only at the start of the text or
// after white space. Text without such a keyword comes back unchanged.
std::string redact_conn_keywords(std::string_view text);

}  // namespace kelm::privacy
