// A test fixture that gives each test a fresh folder under /tmp, removed afterwards.
//
//   class MyTest : public TempDirTest {
//     void SetUp() override { TempDirTest::SetUp(); file_ = dir_ / "f"; }
//   };
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vesk_util {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/vesk_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

}  // namespace vesk_util
