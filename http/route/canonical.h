#ifndef HTTP_ROUTE_CANONICAL_H_
#define HTTP_ROUTE_CANONICAL_H_

#include <string>
#include <string_view>

namespace http {

// The canonical form of a decoded request path: empty becomes "/"; a "/" is
// put in front when missing; runs of "/" become one; "." segments are
// dropped; each ".." is dropped with the segment before it, and a ".." at
// the root alone; a trailing "/" stays when p ends in "/" and the result is
// not "/". "/x/../pippo" -> "/pippo", "/a/b/../" -> "/a/", "/a/b/.." -> "/a".
// CleanPath(CleanPath(p)) == CleanPath(p).
std::string CleanPath(std::string_view p);

// A canonical path made safe to send as a "Location" URL path: control bytes,
// space, '"', '%', '<', '>', '\', '^', '`', '{', '|', '}', '?', '#' and bytes
// from 0x80 up become %XX (upper-case hex); every other byte stays.
// REQUIRES: path is CleanPath's result (so it never starts with "//").
std::string EncodeLocationPath(std::string_view path);

// A raw query as sent, with any byte that must not reach a header line
// (below 0x21, 0x7F, from 0x80 up) and the backslash escaped as %XX; the
// rest stays as sent.
std::string EncodeLocationQuery(std::string_view raw_query);

// s with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

}  // namespace http

#endif  // HTTP_ROUTE_CANONICAL_H_
