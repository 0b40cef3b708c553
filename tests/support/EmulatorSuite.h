// A test suite that shares one service emulation between its tests: started
// before the first test, reset before each, stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include "ServiceEmulator.h"

namespace TestSupport {

class TEmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new TServiceEmulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override { emulator_->Reset(); }

  static inline TServiceEmulator* emulator_ = nullptr;
};

}  // namespace TestSupport
