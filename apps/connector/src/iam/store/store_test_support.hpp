// A fresh data directory with both identity stores open, for the tests of
// this folder; removed with the fixture.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "iam/request_text.hpp"
#include "iam/store/identity_stores.hpp"

namespace kelm::iam::testing {

class StoresFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kelm-iam-" + random_token(9));
        std::filesystem::create_directories(dir_);
        open(nullptr);
    }
    void TearDown() override {
        stores_ = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void open(secrets::MasterKeyRef key) {
        stores_ = {};
        auto opened = open_identity_stores(dir_, std::move(key));
        ASSERT_TRUE(opened) << opened.error().chain();
        stores_ = std::move(*opened);
    }
    IamStore& store() { return *stores_.store; }
    AuditLog& audit() { return *stores_.audit; }

    // Runs one statement on a store's connection, as any other client of the
    // file could; the SQLite message on failure.
    static std::string exec(db::Connection& db, const std::string& sql) {
        auto lock = db.lock();
        if (!lock) return lock.error().message;
        auto done = lock->exec(sql);
        return done ? std::string() : done.error().message;
    }

    // A holder of a store's connection that ends by an exception, after
    // changing the file inside its transaction.
    static void fail_inside_a_holder(db::Connection& db, const std::string& sql) {
        try {
            auto lock = db.lock().value();
            auto tx = lock.begin().value();
            (void)lock.exec(sql);
            throw std::runtime_error("failed while holding the store");
        } catch (const std::runtime_error&) {
        }
    }

    std::filesystem::path dir_;
    IdentityStores stores_;
};

}  // namespace kelm::iam::testing
