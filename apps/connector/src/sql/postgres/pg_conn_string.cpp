// The PostgreSQL connection-string reader (URL and keyword/value forms).
#include "sql/postgres/pg_conn_string.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <charconv>
#include <limits>

#include "sql/postgres/pg_text.hpp"
#include "sql/postgres/pg_url_params.hpp"

namespace kelm::postgres {

namespace {

using detail::code_point_at;
using detail::is_unicode_space;

std::unexpected<Error> parse_error(const std::string& cause) {
    return fail("invalid connection string: " + cause);
}

std::unexpected<Error> invalid_value(std::string_view key) {
    return parse_error(fmt::format("invalid value for option `{}`", key));
}

// A signed decimal number with an optional "+", as a strict integer reader
// takes it; anything else is not a number.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    // std::from_chars does not take a leading plus sign, so it is removed first.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.starts_with('+')) return std::nullopt;
    T out{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up and the value must fit T: `10s` fails on the end position,
    // and 65536 read as a 16-bit port fails as out of range.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// The 16 bytes hold an IPv6 address, the larger of the two forms. Only the yes or no is used; the
// address stays text in the settings.
bool is_ip_address(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Calls `each` once per piece, empty pieces included: `a,,b` gives `a`, an empty piece and `b`,
// and an empty value gives one empty piece. Callers decide what an empty piece means.
void split_commas(std::string_view value, auto&& each) {
    while (true) {
        const auto comma = value.find(',');
        each(value.substr(0, comma));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// Appends to the ports already there. An empty piece stands for 5432, so `5433,,5434` adds 5433,
// 5432 and 5434. Ports ahead of a bad one stay in `s`, which does no harm because both readers
// drop the settings on an error.
Result<void> add_ports(PgConnSettings& s, std::string_view value) {
    bool ok = true;
    split_commas(value, [&](std::string_view p) {
        // split_commas cannot be stopped early, so after a failure the remaining pieces are passed
        // over here.
        if (!ok) return;
        if (p.empty()) {
            s.ports.push_back(5432);
            return;
        }
        const auto port = parse_number<std::uint16_t>(p);
        if (!port) {
            ok = false;
            return;
        }
        s.ports.push_back(*port);
    });
    if (!ok) return invalid_value("port");
    return {};
}

// Seconds for the timeouts: a number that is not positive leaves the
// setting unset.
Result<void> set_seconds(std::optional<std::int64_t>& slot, std::string_view key, std::string_view value) {
    const auto n = parse_number<std::int64_t>(value);
    if (!n) return invalid_value(key);
    if (*n > 0) slot = *n;
    return {};
}

// Both readers end up here, with key and value already unescaped. When a keyword is repeated, the
// last value wins for single settings such as `user`, while `host`, `hostaddr` and `port` add to
// their lists. Keywords are compared exactly, so `User` is an unknown option.
Result<void> apply_param(PgConnSettings& s, std::string_view key, const std::string& value) {
    if (key == "user") {
        s.user = value;
    } else if (key == "password") {
        s.password = value;
    } else if (key == "dbname") {
        s.dbname = value;
    } else if (key == "options") {
        s.options = value;
    } else if (key == "application_name") {
        s.application_name = value;
    } else if (key == "sslmode") {
        // Accepted for completeness; the TLS mode is decided from the
        // section and the URL before the text gets here.
        if (value != "disable" && value != "prefer" && value != "require") return invalid_value(key);
    } else if (key == "sslnegotiation") {
        if (value == "postgres") {
            s.sslnegotiation = PgSslNegotiation::postgres;
        } else if (value == "direct") {
            s.sslnegotiation = PgSslNegotiation::direct;
        } else {
            return invalid_value(key);
        }
    } else if (key == "host") {
        split_commas(value, [&](std::string_view h) { s.hosts.emplace_back(h); });
    } else if (key == "hostaddr") {
        std::vector<std::string> addrs;
        bool ok = true;
        split_commas(value, [&](std::string_view a) {
            std::string addr(a);
            if (!is_ip_address(addr)) ok = false;
            addrs.push_back(std::move(addr));
        });
        if (!ok) return invalid_value(key);
        s.hostaddrs.insert(s.hostaddrs.end(), addrs.begin(), addrs.end());
    } else if (key == "port") {
        return add_ports(s, value);
    } else if (key == "connect_timeout") {
        return set_seconds(s.connect_timeout_s, key, value);
    } else if (key == "tcp_user_timeout") {
        return set_seconds(s.tcp_user_timeout_s, key, value);
    } else if (key == "keepalives") {
        // Any number other than 0 turns keepalives on. The type is unsigned, so `-1` is refused as
        // not a number.
        const auto n = parse_number<std::uint64_t>(value);
        if (!n) return invalid_value(key);
        s.keepalives = *n != 0;
    } else if (key == "keepalives_idle") {
        // The setting is a plain number with no unset state, so the value goes through a local
        // optional: 0 or less passes as valid but leaves the present idle time, 7200 by default.
        std::optional<std::int64_t> idle;
        if (auto r = set_seconds(idle, key, value); !r) return r;
        if (idle) s.keepalives_idle_s = *idle;
    } else if (key == "keepalives_interval") {
        return set_seconds(s.keepalives_interval_s, key, value);
    } else if (key == "keepalives_retries") {
        const auto n = parse_number<std::uint32_t>(value);
        if (!n) return invalid_value(key);
        s.keepalives_retries = *n;
    } else if (key == "target_session_attrs") {
        if (value == "any") {
            s.target_session_attrs = PgTargetSessionAttrs::any;
        } else if (value == "read-write") {
            s.target_session_attrs = PgTargetSessionAttrs::read_write;
        } else if (value == "read-only") {
            s.target_session_attrs = PgTargetSessionAttrs::read_only;
        } else {
            return invalid_value(key);
        }
    } else if (key == "channel_binding") {
        if (value == "disable") {
            s.channel_binding = PgChannelBinding::disable;
        } else if (value == "prefer") {
            s.channel_binding = PgChannelBinding::prefer;
        } else if (value == "require") {
            s.channel_binding = PgChannelBinding::require;
        } else {
            return invalid_value(key);
        }
    } else if (key == "load_balance_hosts") {
        if (value == "disable") {
            s.load_balance_hosts = PgLoadBalanceHosts::disable;
        } else if (value == "random") {
            s.load_balance_hosts = PgLoadBalanceHosts::random;
        } else {
            return invalid_value(key);
        }
    } else {
        return parse_error(fmt::format("unknown option `{}`", key));
    }
    return {};
}

// The keyword/value form: `key = value` pairs separated by white space.
class KeyValueReader {
public:
    explicit KeyValueReader(std::string_view s) : s_(s) {}

    Result<PgConnSettings> read() {
        PgConnSettings out;
        while (true) {
            skip_space();
            // The end of the text is a valid stop only here, between pairs. Empty or blank text
            // therefore gives the default settings.
            if (pos_ >= s_.size()) return out;
            const std::string_view key = keyword();
            skip_space();
            // White space is skipped on both sides of the sign, so `host = db` reads like
            // `host=db`.
            if (auto r = eat('='); !r) return std::unexpected(r.error());
            skip_space();
            auto value = this->value();
            if (!value) return std::unexpected(value.error());
            if (auto r = apply_param(out, key, *value); !r) return std::unexpected(r.error());
        }
    }

private:
    void skip_space() {
        while (pos_ < s_.size()) {
            const auto cp = code_point_at(s_, pos_);
            if (!cp.valid || !is_unicode_space(cp.value)) return;
            pos_ += cp.length;
        }
    }

    // Stops at white space or `=` and leaves it in the input. The result may be empty: `=x` gives
    // an empty key, which apply_param then refuses as an unknown option.
    std::string_view keyword() {
        const std::size_t start = pos_;
        while (pos_ < s_.size()) {
            const auto cp = code_point_at(s_, pos_);
            if ((cp.valid && is_unicode_space(cp.value)) || s_[pos_] == '=') break;
            pos_ += cp.length;
        }
        return s_.substr(start, pos_ - start);
    }

    // Consumes one expected ASCII character. For `host db` the cursor stands at byte 5 after the
    // space, and the message says that `=` was expected but `d` was found. The length of the code
    // point is used so that a multi-byte character is shown whole.
    Result<void> eat(char target) {
        if (pos_ >= s_.size()) return parse_error("unexpected EOF");
        const auto cp = code_point_at(s_, pos_);
        if (s_[pos_] == target) {
            ++pos_;
            return {};
        }
        return parse_error(fmt::format("unexpected character at byte {}: expected `{}` but got `{}`", pos_, target,
                                       s_.substr(pos_, cp.length)));
    }

    // Appends the character at the cursor, or after a backslash the one
    // that follows it (a trailing backslash is dropped).
    void take_char(std::string& out) {
        const auto cp = code_point_at(s_, pos_);
        const bool escape = s_[pos_] == '\\';
        pos_ += cp.length;
        if (!escape) {
            // The cursor has already moved on, so the character is picked up from behind it.
            out.append(s_.substr(pos_ - cp.length, cp.length));
            return;
        }
        if (pos_ < s_.size()) {
            const auto next = code_point_at(s_, pos_);
            out.append(s_.substr(pos_, next.length));
            pos_ += next.length;
        }
    }

    Result<std::string> value() {
        std::string out;
        if (pos_ < s_.size() && s_[pos_] == '\'') {
            ++pos_;
            while (pos_ < s_.size()) {
                // Looked at before take_char, which consumes an escaped quote together with its
                // backslash; a quote seen here is thus the closing one.
                if (s_[pos_] == '\'') {
                    ++pos_;
                    return out;
                }
                take_char(out);
            }
            return parse_error("unterminated quoted connection parameter value");
        }
        while (pos_ < s_.size()) {
            const auto cp = code_point_at(s_, pos_);
            if (cp.valid && is_unicode_space(cp.value)) break;
            take_char(out);
        }
        // Reached when the text ends right after `=`, or when the value is nothing but a trailing
        // backslash.
        if (out.empty()) return parse_error("unexpected EOF");
        return out;
    }

    // A view of the caller's text: the text must outlive the reader, and keywords returned by
    // keyword() point into it.
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The URL form: postgres[ql]://[user[:password]@][hosts][/dbname][?params].
class UrlReader {
public:
    explicit UrlReader(std::string_view rest) : s_(rest) {}

    // The order of the steps is fixed, as each consumes its part from the front of `s_` and leaves
    // the delimiter that the next one looks for. The settings are moved out at the end, so a
    // reader can be used once.
    Result<PgConnSettings> read() {
        if (auto r = credentials(); !r) return std::unexpected(r.error());
        if (auto r = host_list(); !r) return std::unexpected(r.error());
        if (auto r = path(); !r) return std::unexpected(r.error());
        if (auto r = params(); !r) return std::unexpected(r.error());
        return std::move(out_);
    }

private:
    // The text before the first of `ends`, which stays in the input.
    std::optional<std::string_view> take_until(std::string_view ends) {
        const auto pos = s_.find_first_of(ends);
        // No match consumes nothing and differs from an empty head, which means that the delimiter
        // comes first.
        if (pos == std::string_view::npos) return std::nullopt;
        const std::string_view head = s_.substr(0, pos);
        s_.remove_prefix(pos);
        return head;
    }

    std::string_view take_all() {
        const std::string_view all = s_;
        s_ = {};
        return all;
    }

    // UTF-8 is checked after decoding because one character may be spread over several escapes:
    // `%C3%A9` is a single letter.
    static Result<std::string> decode(std::string_view raw) {
        std::string bytes = detail::percent_decode_bytes(raw);
        if (auto err = detail::utf8_error(bytes)) return parse_error(*err);
        return bytes;
    }

    // The first `@` ends the credentials, so one inside a password has to be written `%40`.
    // Without an `@`, user and password stay unset.
    Result<void> credentials() {
        const auto creds = take_until("@");
        if (!creds) return {};
        s_.remove_prefix(1);
        const auto colon = creds->find(':');
        auto user = decode(creds->substr(0, colon));
        if (!user) return std::unexpected(user.error());
        out_.user = std::move(*user);
        // Only the first colon separates, so `u:a:b` gives the password `a:b`. Unlike the user
        // name, the password may hold bytes that are not UTF-8.
        if (colon != std::string_view::npos) out_.password = detail::percent_decode_bytes(creds->substr(colon + 1));
        return {};
    }

    // A socket directory must be written with `%2F`, since a plain slash would end the host list.
    // The test for `/` therefore follows the decoding, and such a path is exempt from the UTF-8
    // check because file names may be any bytes.
    Result<void> host_param(std::string_view raw) {
        std::string decoded = detail::percent_decode_bytes(raw);
        if (!decoded.starts_with('/')) {
            if (auto err = detail::utf8_error(decoded)) return parse_error(*err);
        }
        out_.hosts.push_back(std::move(decoded));
        return {};
    }

    // Takes everything up to the path or the parameters. Each entry adds its host and then its
    // port, 5432 when it names none, to keep the two lists in step: `a,b:5433` gives the hosts `a`
    // and `b` with the ports 5432 and 5433.
    Result<void> host_list() {
        auto hosts = take_until("/?");
        const std::string_view list = hosts ? *hosts : take_all();
        if (list.empty()) return {};
        Result<void> result;
        split_commas(list, [&](std::string_view chunk) {
            // The first failure is kept; later entries are skipped so that they cannot overwrite
            // it.
            if (!result) return;
            std::string_view host;
            std::optional<std::string_view> port;
            // Brackets keep the colons of an IPv6 address apart from the port: `[::1]:5433` gives
            // host `::1` and port 5433. Without them `::1` would split at its first colon into an
            // empty host and the port `:1`, which is refused.
            if (chunk.starts_with('[')) {
                const auto close = chunk.find(']');
                if (close == std::string_view::npos) {
                    result = invalid_value("host");
                    return;
                }
                host = chunk.substr(1, close - 1);
                const std::string_view after = chunk.substr(close + 1);
                if (after.starts_with(':')) {
                    port = after.substr(1);
                } else if (!after.empty()) {
                    result = invalid_value("host");
                    return;
                }
            } else {
                const auto colon = chunk.find(':');
                host = chunk.substr(0, colon);
                if (colon != std::string_view::npos) port = chunk.substr(colon + 1);
            }
            if (result = host_param(host); !result) return;
            auto decoded = decode(port.value_or("5432"));
            if (!decoded) {
                result = std::unexpected(decoded.error());
                return;
            }
            result = add_ports(out_, *decoded);
        });
        return result;
    }

    // After the host list the input is empty or starts with `/` or `?`, so anything but a slash
    // means there is no path. An empty name leaves dbname unset, and a further slash belongs to
    // the name.
    Result<void> path() {
        if (!s_.starts_with('/')) return {};
        s_.remove_prefix(1);
        const auto name = take_until("?");
        const std::string_view db = name ? *name : take_all();
        if (db.empty()) return {};
        auto decoded = decode(db);
        if (!decoded) return std::unexpected(decoded.error());
        out_.dbname = std::move(*decoded);
        return {};
    }

    // Pairs are split on the raw `=` and `&` before decoding, so `%26` can stand for an ampersand
    // inside a value. Only the first `=` of a pair separates, and the value may contain more. A
    // trailing `&` is harmless, but a last key without `=` is an error.
    Result<void> params() {
        if (!s_.starts_with('?')) return {};
        s_.remove_prefix(1);
        while (!s_.empty()) {
            const auto raw_key = take_until("=");
            if (!raw_key) return parse_error("unterminated parameter");
            auto key = decode(*raw_key);
            if (!key) return std::unexpected(key.error());
            s_.remove_prefix(1);
            Result<std::string> value;
            if (const auto raw_value = take_until("&")) {
                value = decode(*raw_value);
                s_.remove_prefix(1);
            } else {
                value = decode(take_all());
            }
            if (!value) return std::unexpected(value.error());
            // A `host` parameter adds hosts as the host list does.
            if (*key == "host") {
                split_commas(*value, [&](std::string_view h) { out_.hosts.emplace_back(h); });
            } else if (auto r = apply_param(out_, *key, *value); !r) {
                return r;
            }
        }
        return {};
    }

    std::string_view s_;
    PgConnSettings out_;
};

}  // namespace

Result<PgConnSettings> parse_pg_conn_string(std::string_view text) {
    if (text.starts_with("postgres://")) return UrlReader(text.substr(11)).read();
    if (text.starts_with("postgresql://")) return UrlReader(text.substr(13)).read();
    return KeyValueReader(text).read();
}

}  // namespace kelm::postgres
