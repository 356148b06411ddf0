#ifndef TESTS_KOCH_FIXTURE_H_
#define TESTS_KOCH_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/serving.h"

namespace testing_serving {

// A koch of its own for every test on port 3000, so that one test's failure
// does not carry over; a sanitizer report in its log fails the test.
class KochTest : public testing::Test {
 protected:
  explicit KochTest(std::string program, std::vector<std::string> args = {})
      : program_(std::move(program)), args_(std::move(args)) {}

  void SetUp() override {
    ASSERT_FALSE(PortTaken(3000)) << "something else listens on port 3000";
    koch_ = ServerProcess::Koch(program_, args_);
    ASSERT_TRUE(koch_->ok()) << koch_->Log();
  }
  void TearDown() override {
    if (koch_) {
      EXPECT_EQ(SanitizerReports(koch_->Stop()), "");
    }
  }

  std::unique_ptr<ServerProcess> koch_;

 private:
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace testing_serving

#endif  // TESTS_KOCH_FIXTURE_H_
