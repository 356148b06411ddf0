#ifndef HTTP_REPLY_SNIFF_H_
#define HTTP_REPLY_SNIFF_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace http {

// Content sniffing looks at no more than this many leading bytes.
inline constexpr size_t kSniffLen = 512;

// The media type of a reply body judged from its first bytes (at most
// kSniffLen of them) by the MIME sniffing tables: markup, PDF, PostScript,
// byte-order marks, images, audio and video, fonts, archives; otherwise
// "text/plain; charset=utf-8" when no binary control byte occurs and
// "application/octet-stream" when one does. Empty data gives the text/plain
// type (the layer never sniffs an empty body). The result is a constant.
std::string_view DetectContentType(std::span<const uint8_t> data);
std::string_view DetectContentType(std::string_view data);

}  // namespace http

#endif  // HTTP_REPLY_SNIFF_H_
