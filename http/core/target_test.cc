/*
 * Drives the target parser and its helpers through tables of literal inputs, one loop to a table.
 * Host validation and percent-decoding are tested on their own first; whole targets then go
 * through ParseTarget, which relies on the same host check and the same decoding. The last test
 * turns to the canonical-path flag and holds it against both a literal expectation and
 * IsCleanPath.
 */
#include "http/core/target.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

TEST(IsValidHostTest, Table) {
  static const struct {
    std::string_view Host;
    bool Valid;
  } kCases[] = {
      {"example.com", true},
      {"example.com:3000", true},
      {"localhost:", true},  // port = *DIGIT
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"a-b_c~d.e!$&'()*+,;=", true},
      {"caf%C3%A9.example", true},
      {"a%3A:1", true},  // an escaped ':' is part of the name
      {"a%3:1", false},  // an escape cut short by the port's ':'
      {"a%:1", false},
      {"a:1:2", false},
      {"a:x", false},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[2001:db8::8:800:200c:417a]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1::]", true},
      {"[::]", true},
      {"[v1.fe80::a+en1]", true},
      {"a b", false},
      {"a/b", false},
      {"a@b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a%zzb", false},
      {"a%4", false},
      {"host:80a", false},
      {"host:80:81", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[zz::1]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1:2:3:4:5:6:7]", false},
      {"[1::2::3]", false},
      {"[:::]", false},
      {"[1:]", false},
      {"[12345::1]", false},
      {"[::1.2.3]", false},
      {"[::1.2.3.256]", false},
      {"[::01.2.3.4]", false},
      {"[fe80::1%25eth0]", false},
      {"[v1.]", false},
      {"[127.0.0.1]", false},
      {"ex\x80mple", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Host));
    EXPECT_EQ(IsValidHost(c.Host), c.Valid);
  }
}

// Decoding is a single pass whose output is not read again, so "/%25" yields a bare "%". In
// "/%%41" the first "%" is followed by "%4", not two hex digits, and the whole input is refused
// even though "%41" alone would decode. The row with a NUL needs the sv suffix, as a plain literal
// would end at that byte.
TEST(PercentDecodeTest, Table) {
  static const struct {
    std::string_view In;
    bool Ok;
    std::string_view Out;
  } kCases[] = {
      {"/pipp%6F", true, "/pippo"},
      {"/pipp%6f", true, "/pippo"},
      {"/a%20b", true, "/a b"},
      {"/a%2Fb", true, "/a/b"},
      {"/a%00b", true, "/a\0b"sv},
      {"/%0d%0aX:%20y", true, "/\r\nX: y"},
      {"/%25", true, "/%"},
      {"/%C3%A9", true, "/\xC3\xA9"},
      {"/+", true, "/+"},
      {"", true, ""},
      {"/%zz", false, ""},
      {"/%", false, ""},
      {"/%4", false, ""},
      {"/%4g", false, ""},
      {"/%%41", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.In));
    const std::optional<std::string> out = PercentDecode(c.In);
    // Has to be an ASSERT: it leaves the test on a mismatch, so the dereference below cannot reach
    // an empty optional.
    ASSERT_EQ(out.has_value(), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(*out, c.Out);
    }
  }
}

// The first byte is looked at before the method, so CONNECT with "/tunnel" is an origin form.
// "example.com:443" is an authority for CONNECT, but for GET it is read as a URI whose scheme is
// "example.com" and refused. The query is split off before decoding: "%3F" therefore stays in the
// path as "?", and "%zz" does no harm after the "?". Control bytes are refused in the query too,
// and a space gives kBadTarget where a tab gives kControlInTarget.
TEST(ParseTargetTest, Forms) {
  static const struct {
    std::string_view Method;
    std::string_view Target;
    ReadError Error;
    TargetForm Form;
    std::string_view Path;
    // Tells "/a?" from "/a", since the query text is empty for both.
    bool HasQuery;
    std::string_view Query;
    // Includes the port and any brackets as sent; empty for the origin and asterisk forms.
    std::string_view Authority;
  } kCases[] = {
      {"GET", "/", ReadError::kNone, TargetForm::kOrigin, "/", false, "", ""},
      {"GET", "/a/b?x=%zz&y", ReadError::kNone, TargetForm::kOrigin, "/a/b",
       true, "x=%zz&y", ""},
      {"GET", "/a?", ReadError::kNone, TargetForm::kOrigin, "/a", true, "", ""},
      {"GET", "/a?b?c", ReadError::kNone, TargetForm::kOrigin, "/a", true,
       "b?c", ""},
      {"GET", "/a%3Fb", ReadError::kNone, TargetForm::kOrigin, "/a?b", false,
       "", ""},
      {"GET", "/a#b", ReadError::kNone, TargetForm::kOrigin, "/a#b", false, "",
       ""},
      {"GET", "//x", ReadError::kNone, TargetForm::kOrigin, "//x", false, "",
       ""},
      {"GET", "http://example.com/p%41?q", ReadError::kNone,
       TargetForm::kAbsolute, "/pA", true, "q", "example.com"},
      {"GET", "HTTPS://example.com:8443", ReadError::kNone,
       TargetForm::kAbsolute, "", false, "", "example.com:8443"},
      {"GET", "http://example.com?q", ReadError::kNone, TargetForm::kAbsolute,
       "", true, "q", "example.com"},
      {"GET", "http://[::1]:3000/x", ReadError::kNone, TargetForm::kAbsolute,
       "/x", false, "", "[::1]:3000"},
      {"OPTIONS", "*", ReadError::kNone, TargetForm::kAsterisk, "*", false, "",
       ""},
      {"CONNECT", "example.com:443", ReadError::kNone, TargetForm::kAuthority,
       "example.com:443", false, "", "example.com:443"},
      {"CONNECT", "[::1]:443", ReadError::kNone, TargetForm::kAuthority,
       "[::1]:443", false, "", "[::1]:443"},
      {"CONNECT", "/tunnel", ReadError::kNone, TargetForm::kOrigin, "/tunnel",
       false, "", ""},
      {"CONNECT", "example.com", ReadError::kBadTarget, {}, "", false, "", ""},
      {"CONNECT", ":443", ReadError::kBadTarget, {}, "", false, "", ""},
      {"CONNECT", "[::1]", ReadError::kBadTarget, {}, "", false, "", ""},
      {"CONNECT", "a b:1", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "example.com:443", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "pippo", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "ftp://example.com/", ReadError::kBadTarget, {}, "", false, "",
       ""},
      {"GET", "http:/example.com/", ReadError::kBadTarget, {}, "", false, "",
       ""},
      {"GET", "http:///x", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "http://:80/x", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "http://user@example.com/", ReadError::kBadTarget, {}, "", false,
       "", ""},
      {"GET", "http://a\\b/", ReadError::kBadTarget, {}, "", false, "", ""},
      {"GET", "http://example.com/%zz", ReadError::kBadEscape, {}, "", false,
       "", ""},
      {"GET", "/%zz", ReadError::kBadEscape, {}, "", false, "", ""},
      {"GET", "/a%", ReadError::kBadEscape, {}, "", false, "", ""},
      {"GET", "/a\x01", ReadError::kControlInTarget, {}, "", false, "", ""},
      {"GET", "/a\x7F", ReadError::kControlInTarget, {}, "", false, "", ""},
      {"GET", "/a?\x1F", ReadError::kControlInTarget, {}, "", false, "", ""},
      {"GET", "/a\tb", ReadError::kControlInTarget, {}, "", false, "", ""},
      {"GET", "/a\0b"sv, ReadError::kControlInTarget, {}, "", false, "", ""},
      {"GET", "/a b", ReadError::kBadTarget, {}, "", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::string(c.Target));
    // Must outlive r, whose Path views this string when the path held escapes: "/p%41" leaves
    // "/pA" here.
    std::string decoded;
    const TargetResult r = ParseTarget(c.Method, c.Target, decoded);
    ASSERT_EQ(r.Error, c.Error) << ToString(r.Error);
    // A failed parse hands back a default RequestTarget, so the remaining columns of an error row
    // are only fillers.
    if (c.Error != ReadError::kNone) continue;
    EXPECT_EQ(r.Target.Form, c.Form);
    EXPECT_EQ(r.Target.Path, c.Path);
    EXPECT_EQ(r.Target.HasQuery, c.HasQuery);
    EXPECT_EQ(r.Target.RawQuery, c.Query);
    EXPECT_EQ(r.Target.Authority, c.Authority);
  }
}

// The target's one pass tells a canonical path as IsCleanPath does, the
// decoded path for one with escapes; only the origin and absolute forms are
// looked at.
TEST(ParseTargetTest, TellsCanonicalPaths) {
  static const struct {
    std::string_view Method;
    std::string_view Target;
    bool Clean;
  } kCases[] = {
      {"GET", "/", true},
      {"GET", "/pippo", true},
      {"GET", "/pippo/", true},
      {"GET", "/a/b?x//../.", true},  // the query plays no part
      {"GET", "/?", true},
      {"GET", "/.a/..b/...", true},
      {"GET", "//", false},
      {"GET", "//pippo", false},
      {"GET", "/a//b", false},
      {"GET", "/./a", false},
      {"GET", "/a/.", false},
      {"GET", "/a/..", false},
      {"GET", "/a/../b", false},
      {"GET", "/a/.?x", false},
      {"GET", "/a/..?", false},
      {"GET", "/p%69ppo", true},
      {"GET", "/%2e/a", false},
      {"GET", "/a/%2E%2E", false},
      {"GET", "/a%2F%2Fb", false},  // decoded, the slashes count
      {"GET", "/a%2fb", true},
      {"GET", "http://h", false},  // "" becomes "/"
      {"GET", "http://h/", true},
      {"GET", "http://h//x", false},
      {"GET", "http://h?q", false},
      {"OPTIONS", "*", false},
      {"CONNECT", "h:443", false},
      {"CONNECT", "/a", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::string(c.Target));
    std::string decoded;
    const TargetResult r = ParseTarget(c.Method, c.Target, decoded);
    // A failed parse leaves PathIsClean false, so without this check a row expecting false could
    // pass on a target that was refused.
    ASSERT_EQ(r.Error, ReadError::kNone) << ToString(r.Error);
    EXPECT_EQ(r.Target.PathIsClean, c.Clean);
    // The comparison tells most for origin targets without escapes, whose flag comes from the
    // scan's own segment checks. For escaped paths and the absolute form, ParseTarget gets the
    // flag from IsCleanPath itself.
    if (r.Target.Form == TargetForm::kOrigin || r.Target.Form == TargetForm::kAbsolute) {
      EXPECT_EQ(r.Target.PathIsClean, IsCleanPath(r.Target.Path));
    }
  }
}

}  // namespace
}  // namespace http
