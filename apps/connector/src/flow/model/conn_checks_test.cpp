#include "flow/model/conn_checks.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error().message;
}

const std::string kBare = "L: 'host' must be a bare host name or address (no scheme, port or path), got '";

TEST(ConnChecks, BareHost) {
    struct Case {
        const char* host;
        std::string outcome;
    };
    const Case cases[] = {
        {"mail.example.com", "ok"},
        {" mail.example.com:2525 ", "ok"},  // a colon passes
        {"[::1]", "ok"},
        {"", "L: 'host' is required"},
        {" \t", "L: 'host' is required"},
        {"smtp://mail.example.com", kBare + "smtp://mail.example.com'"},
        {" mail.example.com/path ", kBare + "mail.example.com/path'"},
        {"user@mail.example.com", kBare + "user@mail.example.com'"},
        {"mail example", kBare + "mail example'"},
        {"mail#x", kBare + "mail#x'"},
        {"mail?x", kBare + "mail?x'"},
        // A reference may expand to anything but a scheme.
        {"${SMTP_HOST}", "ok"},
        {"${secret:h}/x @y", "ok"},
        {"smtp://${SMTP_HOST}", kBare + "smtp://${SMTP_HOST}'"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(check_host_setting("L", c.host)), c.outcome) << c.host;
}

TEST(ConnChecks, ConnectionTextReferences) {
    const std::string only =
        "L: 'smtp.host' may only reference environment variables (${NAME}), secrets (${secret:name}) or variables "
        "(${var:NAME}), got ";
    struct Case {
        const char* text;
        std::string outcome;
    };
    const Case cases[] = {
        {"plain.example.com", "ok"},
        {"${SMTP_HOST_2}.example.com", "ok"},
        {"${secret:smtp_host}", "ok"},
        {"${ secret:vault:erp/smtp#host }", "ok"},
        {"${var:mail_host}", "ok"},
        {"${ var:mail_host }", "ok"},
        {"${var: mail_host }", "ok"},  // the name after `var:` is trimmed too
        {"${ var: 1x }", only + "${ var: 1x }"},
        {"a\nb", "L: 'smtp.host' contains a line break"},
        {"a\rb ${bad}", "L: 'smtp.host' contains a line break"},
        {"${host}", only + "${host}"},
        {"${}", only + "${}"},
        {"${ HOST}", only + "${ HOST}"},
        {"${A}${secret:}", only + "${secret:}"},
        {"${var:}", only + "${var:}"},
        {"${var:1x}", only + "${var:1x}"},
        {"${record.path}", only + "${record.path}"},
        // A reference that never closes is not a reference.
        {"${HOST", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(check_setting_text("L", "smtp.host", c.text)), c.outcome) << c.text;
}

TEST(ConnChecks, SecretsMustBeOneReference) {
    const std::string refused =
        "L: 'smtp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or a "
        "secret reference such as ${secret:sftp_password}; secrets are never stored in the flow";
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"${secret:smtp}", true},
        {" ${SMTP_PASSWORD} ", true},
        {"${secret:vault:kv/app#pw}", true},
        {"${ secret:smtp }", true},  // blanks inside the braces
        {"${ SMTP_PASSWORD }", false},
        {"hunter2", false},
        {"", false},
        {"${smtp_password}", false},
        {"${A}${B}", false},
        {"x${A}", false},
        {"${secret:}", false},
        {"${var:pw}", false},
        {"${}", false},
        {"${A} ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(check_secret_setting("L", "smtp.password", c.text)), c.ok ? "ok" : refused) << c.text;
}

std::string fingerprint(char fill = 'A') {
    return "SHA256:" + std::string(43, fill);
}

// Each case breaks one rule of an otherwise good connection; the failures
// come in the check's order.
TEST(ConnChecks, SftpConnectionInOrder) {
    auto good = [] {
        return sftp::SftpConn{.host = "files.example.com",
                              .username = "${SFTP_USER}",
                              .password = "${secret:sftp_password}",
                              .host_key = core::HostKeys(fingerprint())};
    };
    const std::string L = "sftp node 'n'";
    struct Case {
        const char* what;
        std::function<void(sftp::SftpConn&)> change;
        std::string outcome;
    };
    const Case cases[] = {
        {"good", [](auto&) {}, "ok"},
        {"mock skips every check", [](auto& c) { c = sftp::SftpConn{.host = "", .username = "", .mock = true}; }, "ok"},
        {"no credentials, no key, mock false",
         [](auto& c) {
             c.password.reset();
             c.host_key.reset();
             c.mock = false;
         },
         L + ": sftp needs a `password` or a `private_key` (a ${secret:…} reference)"},
        {"blank host", [](auto& c) { c.host = " "; }, L + ": 'host' is required"},
        {"scheme", [](auto& c) { c.host = "sftp://h"; },
         L + ": 'host' must be a bare host name or address (no scheme, port or path), got 'sftp://h'"},
        {"host line break", [](auto& c) { c.host = "h\n"; }, L + ": 'sftp.host' contains a line break"},
        {"host reference", [](auto& c) { c.host = "${h}"; },
         L + ": 'sftp.host' may only reference environment variables (${NAME}), secrets (${secret:name}) or "
             "variables (${var:NAME}), got ${h}"},
        {"blank username", [](auto& c) { c.username = "  "; }, L + ": sftp.username is required"},
        {"username reference", [](auto& c) { c.username = "${user}"; },
         L + ": 'sftp.username' may only reference environment variables (${NAME}), secrets (${secret:name}) or "
             "variables (${var:NAME}), got ${user}"},
        {"port 0", [](auto& c) { c.port = 0; }, L + ": sftp.port must not be 0"},
        {"literal password", [](auto& c) { c.password = "hunter2"; },
         L + ": 'sftp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} "
             "or a secret reference such as ${secret:sftp_password}; secrets are never stored in the flow"},
        {"literal key",
         [](auto& c) {
             c.password.reset();
             c.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----";
         },
         L + ": 'sftp.private_key' is a secret and must be a single environment reference such as "
             "${SFTP_PASSWORD} or a secret reference such as ${secret:sftp_password}; secrets are never stored in "
             "the flow"},
        {"literal passphrase", [](auto& c) { c.passphrase = "open sesame"; },
         L + ": 'sftp.passphrase' is a secret and must be a single environment reference such as "
             "${SFTP_PASSWORD} or a secret reference such as ${secret:sftp_password}; secrets are never stored in "
             "the flow"},
        {"passphrase without key", [](auto& c) { c.passphrase = "${secret:pp}"; },
         L + ": sftp.passphrase needs sftp.private_key"},
        {"key with passphrase",
         [](auto& c) {
             c.private_key = "${secret:key}";
             c.passphrase = "${secret:pp}";
         },
         "ok"},
        {"no host key", [](auto& c) { c.host_key.reset(); },
         L + ": sftp.host_key is required: the SHA-256 fingerprint of the server's host key (SHA256:…). "
             "Trust-on-first-use is not supported; get it from the partner or `ssh-keyscan -t ed25519 <host> | "
             "ssh-keygen -lf -`"},
        {"empty host key list", [](auto& c) { c.host_key = core::HostKeys(std::vector<std::string>{}); },
         L + ": sftp.host_key is required: the SHA-256 fingerprint of the server's host key (SHA256:…). "
             "Trust-on-first-use is not supported; get it from the partner or `ssh-keyscan -t ed25519 <host> | "
             "ssh-keygen -lf -`"},
        {"several keys pass",
         [](auto& c) {
             c.host_key =
                 core::HostKeys(std::vector<std::string>{fingerprint('b'), fingerprint('+'), fingerprint('/')});
         },
         "ok"},
        // A pin is judged as written: no padding, no blanks, the prefix in capitals.
        // The connection trims and drops the padding before comparing.
        {"padded key", [](auto& c) { c.host_key = core::HostKeys(fingerprint('b') + "="); }, "ok"},
        {"spaced key", [](auto& c) { c.host_key = core::HostKeys(" " + fingerprint('b') + "\t"); }, "ok"},
        {"padded and spaced key", [](auto& c) { c.host_key = core::HostKeys(" " + fingerprint('b') + "== "); }, "ok"},
        {"blank key", [](auto& c) { c.host_key = core::HostKeys(std::string("  ")); },
         L + ": sftp.host_key '  ' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)"},
        {"short key padded to length", [](auto& c) { c.host_key = core::HostKeys("SHA256:" + std::string(42, 'A') + "="); },
         L + ": sftp.host_key 'SHA256:" + std::string(42, 'A') +
             "=' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)"},
        {"lower-case prefix", [](auto& c) { c.host_key = core::HostKeys("sha256:" + std::string(43, 'A')); },
         L + ": sftp.host_key 'sha256:" + std::string(43, 'A') +
             "' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)"},
        {"second key bad",
         [](auto& c) {
             c.host_key = core::HostKeys(std::vector<std::string>{fingerprint(), "MD5:aa:bb"});
         },
         L + ": sftp.host_key 'MD5:aa:bb' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)"},
        {"url-safe alphabet", [](auto& c) { c.host_key = core::HostKeys(fingerprint('-')); },
         L + ": sftp.host_key '" + fingerprint('-') + "' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)"},
    };
    for (const auto& c : cases) {
        auto conn = good();
        c.change(conn);
        EXPECT_EQ(outcome(check_sftp_conn(conn, L)), c.outcome) << c.what;
    }
}

}  // namespace
}  // namespace kelm::pipeline::model
