#pragma once

// A flat-interface test with a context of its own, the library's log
// captured, and handles over objects of the test's making.

#include <zolvex/zv_api.h>

#include <memory>

#include <gtest/gtest.h>

#include "flat_log.h"
#include "zolvex/api/flat/flat_boundary.h"

namespace zolvex::testing {

class FlatContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &ctx), ZV_STATUS_SUCCESS);
    log.restore();
  }
  void TearDown() override { zv_release_context(ctx); }

  // Registered like any handle the library makes.
  template <typename Handle>
  Handle* handle_of(std::shared_ptr<typename Handle::ObjectType> object) {
    Handle* handle = nullptr;
    EXPECT_EQ(flat::call("", "", false, [&] { flat::create_handle(ctx, &handle, [&](Context&) { return object; }); }),
              ZV_STATUS_SUCCESS);
    return handle;
  }

  FlatLog log;
  ZvContext_struct* ctx = nullptr;
};

}  // namespace zolvex::testing
