// A test suite that shares one media server rig (rtc_rig.h) among its tests: the server starts
// before the suite's first test and stops after its last; every test runs on a thread inside the
// server's namespace with the stand-in ffmpeg first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "rtc/rtc_rig.h"

namespace belvane::rig {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = MediaServer::Start();
    ASSERT_TRUE(m.ok()) << m.error().message();
    server_ = std::move(*m).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    inside_.emplace(server_->ns().enter());
    path_.emplace(server_->binDir());
  }
  void TearDown() override {
    path_.reset();
    inside_.reset();
  }

  static inline MediaServer* server_ = nullptr;
  std::optional<testsupport::NetNamespace::Inside> inside_;
  std::optional<PathFirst> path_;
};

}  // namespace belvane::rig
