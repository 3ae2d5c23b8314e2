#ifndef ZENDREL_KERNEL_FIXTURE_H
#define ZENDREL_KERNEL_FIXTURE_H

// A GoogleTest fixture that runs a test once per codec kernel, forced in
// turn (skipped where the CPU lacks it), and puts the best one back after.
// The best kernel is taken before the first test forces one, whatever the
// order the tests run in.

#include <string>

#include <gtest/gtest.h>

#include "codec/base64.h"

class EachKernel : public ::testing::TestWithParam<zendrel::base64::Kernel> {
protected:
  void SetUp() override {
    best();
    if (!zendrel::base64::force_kernel(GetParam())) {
      GTEST_SKIP() << zendrel::base64::kernel_name(GetParam()) << " is not supported here";
    }
  }
  void TearDown() override { zendrel::base64::force_kernel(best()); }
  static zendrel::base64::Kernel best() {
    static const zendrel::base64::Kernel chosen = zendrel::base64::active_kernel();
    return chosen;
  }
};

// Every kernel of the codec's one list, kernels_best_first.
#define ZENDREL_FOR_EACH_KERNEL(prefix, fixture)                                           \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      prefix, fixture, ::testing::ValuesIn(zendrel::base64::kernels_best_first),         \
      [](const auto &info) { return std::string(zendrel::base64::kernel_name(info.param)); })

#endif
