/*
 * Checks the helpers that redirects are built from: path cleaning, the two Location encoders and
 * HTML escaping. Tables pin single pairs of input and output, while loops over short strings or
 * single byte values check properties that must hold whatever the input. The tests share no state,
 * and each checking loop puts its input or case name in the trace, so a failure tells which one
 * broke.
 */
#include "http/route/canonical.h"

#include "http/core/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// Only whole segments "." and ".." are special, so "..a" and "..." stay as names. In
// "/a/b/c/../../d" the first ".." drops c and the second drops b, which leaves "/a/d".
TEST(CleanPath, Table) {
  static const struct {
    std::string_view In;
    std::string_view Want;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/pippo", "/pippo"},
      {"/pippo/", "/pippo/"},
      {"//pippo", "/pippo"},
      {"/./pippo", "/pippo"},
      {"/x/../pippo", "/pippo"},
      {"/a/b/../", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/./", "/"},
      {"///", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a//", "/a/"},
      {"/..a/b..", "/..a/b.."},
      {"/.a/a./...", "/.a/a./..."},
      {"/a\\..", "/a\\.."},  // only "/" separates segments
      {"/a\\b/../c", "/c"},
      {"/PIPPO", "/PIPPO"},
      {"/koch.png", "/koch.png"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(CleanPath(c.In), c.Want);
  }
}

// Every string over "/", "." and "a" up to 8 bytes: the result has the
// canonical shape, keeps the trailing "/" rule, and is its own canonical form.
TEST(CleanPath, CanonicalShapeAndIdempotent) {
  constexpr char kAlphabet[] = {'/', '.', 'a'};
  std::vector<std::string> inputs = {""};
  for (size_t begin = 0, len = 1; len <= 8; ++len) {
    // Fixed before the loop because inputs grows inside it; begin to end then spans just the
    // strings one byte shorter than len. The sizes go 1, 3, 9 and so on, 9841 strings in the end.
    const size_t end = inputs.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : kAlphabet) inputs.push_back(inputs[i] + c);
    }
    begin = end;
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const std::string out = CleanPath(in);
    // Fatal, since front() and back() below need a non-empty string.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), '/');
    EXPECT_EQ(out.find("//"), std::string::npos);
    // The added slash lets one search also catch a dot segment at the end: "/a/.." becomes
    // "/a/../", which holds "/../".
    const std::string padded = out + "/";
    EXPECT_EQ(padded.find("/./"), std::string::npos);
    EXPECT_EQ(padded.find("/../"), std::string::npos);
    // The root is exempt because "/a/.." gives "/" without ending in a slash. An empty input also
    // gives "/", so in.back() is never reached on an empty string.
    if (out != "/") {
      EXPECT_EQ(out.back() == '/', in.back() == '/');
    }
    EXPECT_EQ(CleanPath(out), out);
  }
}

// What the request reader takes for canonical is what CleanPath leaves as
// it is: every path of up to five bytes from those that matter.
TEST(CleanPath, IsCleanPathTellsThePathsItLeavesAlone) {
  constexpr std::string_view kBytes = "/.a";
  std::vector<std::string> paths = {""};
  for (size_t len = 1; len <= 5; ++len) {
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      // paths also keeps the shorter strings of earlier rounds; extending those again would add
      // duplicates. The new ones gather in longer because growing paths here would invalidate the
      // loop's iterators.
      if (p.size() + 1 != len) continue;
      for (const char c : kBytes) longer.push_back(p + c);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    // The empty path counts as not clean, as CleanPath turns it into "/". FindRoute skips
    // CleanPath for requests marked clean, so a wrong yes would lose a redirect.
    EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p);
  }
}

TEST(EncodeLocationPath, Table) {
  static const struct {
    std::string_view Name;
    // Owns its bytes: the control-byte row is a temporary string of explicit length holding a NUL,
    // and a view of it would dangle.
    std::string In;
    std::string_view Want;
  } kCases[] = {
      {"plain", "/pippo", "/pippo"},
      {"trailing slash", "/a/", "/a/"},
      {"kept as they are", "/a-b_c.d~e!$&'()*+,;=:@", "/a-b_c.d~e!$&'()*+,;=:@"},
      {"space", "/a b", "/a%20b"},
      {"header injection", "/a\r\nX: y/", "/a%0D%0AX:%20y/"},
      {"backslash", "/\\evil.example", "/%5Cevil.example"},
      {"two backslashes", "/\\\\evil", "/%5C%5Cevil"},
      {"query and fragment marks", "/a?b#c", "/a%3Fb%23c"},
      {"percent", "/100%", "/100%25"},
      {"markup and others", "/\"<>^`{|}", "/%22%3C%3E%5E%60%7B%7C%7D"},
      {"control bytes", std::string("/\x00\x01\x1F\x7F", 5), "/%00%01%1F%7F"},
      {"non-ascii", "/caff\xC3\xA8", "/caff%C3%A8"},
      {"high byte", "/\xFF", "/%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EncodeLocationPath(c.In), c.Want);
  }
}

// Whatever bytes a decoded path holds, its canonical form encoded stays one
// header value and on the site.
TEST(EncodeLocationPath, EveryByteSafe) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    std::string in = "/";
    in += byte;
    in += "x/";
    in += byte;
    // Cleaning has to come first: the encoder leaves "/" alone, so for the byte '/' the input
    // "//x//" would keep its leading "//", which browsers read as the start of a host name.
    const std::string out = EncodeLocationPath(CleanPath(in));
    ASSERT_GE(out.size(), 2u);
    EXPECT_NE(out.substr(0, 2), "//");
    for (char c : out) {
      // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u > 0x20 && u < 0x7F && c != '\\' && c != '?' && c != '#') << int{u};
    }
  }
}

// Unlike in a path, "%" stays: the query was never decoded, so escaping it would turn "%20" into
// "%2520".
TEST(EncodeLocationQuery, Table) {
  static const struct {
    std::string_view Name;
    std::string In;
    std::string_view Want;
  } kCases[] = {
      {"empty", "", ""},
      {"as sent", "a=1&b=%20x;c=/d?e", "a=1&b=%20x;c=/d?e"},
      {"markup stays", "q=\"<>", "q=\"<>"},
      {"backslash", "a\\b", "a%5Cb"},
      {"header injection", "a\r\nX: y", "a%0D%0AX:%20y"},
      {"control and high bytes", std::string("\x00\x7F\x80\xFF", 4), "%00%7F%80%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EncodeLocationQuery(c.In), c.Want);
  }
}

// Escaping is not idempotent, as the "&amp;" row shows, so text must pass through it just once.
TEST(HtmlEscape, Table) {
  static const struct {
    std::string_view In;
    std::string_view Want;
  } kCases[] = {
      {"", ""},
      {"/pippo", "/pippo"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"/a?b=1&c='x'", "/a?b=1&amp;c=&#39;x&#39;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(HtmlEscape(c.In), c.Want);
  }
}

}  // namespace
}  // namespace http
