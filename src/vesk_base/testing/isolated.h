// Runs a test body in a forked child, so that set-once process state (the root folder, the
// installed logger, the panic hook) starts fresh whichever way the test binary is run.
//
//   TEST(X, Y) { VESK_ISOLATED({ bind_vesk_root_path(dir); EXPECT_EQ(...); }); }
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#define VESK_ISOLATED(body)                                                        \
  EXPECT_EXIT(                                                                     \
      {                                                                            \
        body;                                                                      \
        std::fflush(nullptr);                                                      \
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                         \
      },                                                                           \
      ::testing::ExitedWithCode(0), "")
