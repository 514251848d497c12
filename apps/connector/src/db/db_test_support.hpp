// Shared by the tests of every SQLite store: a second, independent
// connection to a store's file, to prepare it as an older or damaged file
// would be and to look at what the store wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace kelm::db::testing {

class SideDb {
public:
    explicit SideDb(const std::string& path) : db_(Connection::open(path).value()) {}

    void exec(const std::string& sql) {
        if (auto done = db_->lock().value().exec(sql); !done)
            throw std::runtime_error(done.error().message + " in " + sql);
    }
    // The first column of every row as text ("<null>" for NULL).
    std::vector<std::string> column(const std::string& sql) {
        auto lock = db_->lock().value();
        auto s = lock.prepare(sql);
        if (!s) throw std::runtime_error(s.error().message + " in " + sql);
        std::vector<std::string> out;
        while (s->step().value_or(false)) out.push_back(s->is_null(0) ? "<null>" : s->text(0));
        return out;
    }
    // The first column of the first row as a number.
    std::int64_t number(const std::string& sql) { return std::stoll(column(sql).at(0)); }

private:
    std::shared_ptr<Connection> db_;
};

}  // namespace kelm::db::testing
