// The plain request and reply helpers: header lookup by name, compared
// ASCII case-insensitively as HTTP field names are.
#include "http/http_message.hpp"

#include <algorithm>

namespace kelm::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The size check comes first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// With duplicates the first in list order wins. The view points into the stored header, so it
// lasts only until that header is changed or removed; a header with an empty value still gives a
// view, not nullopt.
std::optional<std::string_view> first_named(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace

bool Cancellation::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

std::uint64_t Cancellation::on_cancel(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (cancelled_) {
        // Unlocked before the call, so that fn may use this object again without deadlocking on
        // mu_.
        lock.unlock();
        fn();
        return 0;
    }
    const std::uint64_t id = next_id_++;
    callbacks_.emplace(id, std::move(fn));
    return id;
}

// Once cancel() has taken the callbacks this erases nothing, and it does not wait for one that is
// already running.
void Cancellation::forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

void Cancellation::cancel() {
    std::map<std::uint64_t, std::function<void()>> due;
    {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        // Taking the map under the lock that sets the flag means a callback is either in `due` or
        // run by on_cancel itself, never both.
        due.swap(callbacks_);
    }
    // Runs in ascending id order, without the lock.
    for (auto& [id, fn] : due) fn();
}

bool header_name_equals(std::string_view a, std::string_view b) {
    return same_name(a, b);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    return first_named(headers, name);
}

std::vector<std::string_view> Request::headers_named(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (same_name(h.name, name)) out.emplace_back(h.value);
    return out;
}

void Response::set_header(std::string_view name, std::string value) {
    // Drops every field of that name, whatever its case, so exactly one remains, at the end of the
    // list.
    std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
    headers.push_back(Header{std::string(name), std::move(value)});
}

// Keeps fields of the same name, for headers that may repeat, such as Set-Cookie.
void Response::add_header(std::string name, std::string value) {
    headers.push_back(Header{std::move(name), std::move(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return first_named(headers, name);
}

Response Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back(Header{"content-type", "application/json"});
    r.body = std::move(body);
    return r;
}

Response Response::text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back(Header{"content-type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

}  // namespace kelm::http
