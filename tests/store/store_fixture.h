// Shared set-up for store tests: a fresh store file in a temporary folder and a manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/fs.h"
#include "store/schema.h"

namespace storetest {

inline constexpr const char* ADMIN_CODE = "AdminCode1";

class StoreTest : public ::testing::Test {
  protected:
    core::TempDir dir_{"store"};
    std::string db_ = dir_.file("user_data.sqlite3");
    // 2024-03-10 12:00:00 UTC; tests move time by advancing the clock, never by sleeping.
    std::shared_ptr<core::ManualClock> clock_ =
        std::make_shared<core::ManualClock>(core::SystemTime(std::chrono::seconds(1710072000)));
    core::ScopedClock scoped_clock_{clock_};

    void SetUp() override { user_store::init_user_store(db_, ADMIN_CODE); }
};

}  // namespace storetest
