/*
 * Checks the status table and the phrase lookup against each other. The first test walks the table
 * and looks each entry up again; the second pins the phrases of the layer's named constants and
 * the empty answer for codes the table lacks.
 */
#include "http/core/status.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(StatusTable, AscendingUniqueWithReasons) {
  const auto table = StatusTable();
  ASSERT_FALSE(table.empty());
  // One below 100, so the strict comparison bounds the first code from below and then rejects a
  // duplicate or a step back.
  int previous = 99;
  for (const StatusEntry& e : table) {
    SCOPED_TRACE(e.Code);
    EXPECT_GT(e.Code, previous);
    EXPECT_LE(e.Code, 599);
    EXPECT_FALSE(e.Reason.empty());
    // A reason goes on the status line as it stands.
    for (char c : e.Reason) {
      // int{c} prints a failing byte as a number, since it may have no visible form.
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int{c};
    }
    EXPECT_EQ(ReasonPhrase(e.Code), e.Reason);
    previous = e.Code;
  }
}

TEST(ReasonPhrase, TheLayersOwnStatuses) {
  static const struct {
    int Code;
    std::string_view Want;
  } kCases[] = {
      {kStatusContinue, "Continue"},
      {kStatusOK, "OK"},
      {kStatusMovedPermanently, "Moved Permanently"},
      {kStatusBadRequest, "Bad Request"},
      {kStatusNotFound, "Not Found"},
      {kStatusExpectationFailed, "Expectation Failed"},
      {kStatusRequestHeaderFieldsTooLarge, "Request Header Fields Too Large"},
      {kStatusInternalServerError, "Internal Server Error"},
      {kStatusNotImplemented, "Not Implemented"},
      {kStatusHTTPVersionNotSupported, "HTTP Version Not Supported"},
      {0, ""},
      {99, ""},
      {299, ""},
      {600, ""},
      {-404, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(ReasonPhrase(c.Code), c.Want);
  }
}

}  // namespace
}  // namespace http
