#ifndef HTTP_REQUEST_H_
#define HTTP_REQUEST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A header field as it arrived: the name in its own letter case, the value
// with surrounding white space removed.
struct Field {
  std::string Name;
  std::string Value;
};

// How the request's body is framed on the connection.
enum class BodyFraming : uint8_t { kNone, kLength, kChunked };

// A request head, as the request reader gives it to the server.
struct Request {
  std::string Method;
  // The request-target exactly as sent.
  std::string Target;
  // The percent-decoded path of the target ("*" for the asterisk form, the
  // authority for CONNECT).
  std::string Path;
  // The query after "?", as sent; HasQuery tells an empty query from none.
  std::string RawQuery;
  bool HasQuery = false;
  int Major = 1;
  int Minor = 1;
  std::vector<Field> Fields;
  // The Host field, or the authority of an absolute-form target.
  std::string Host;

  BodyFraming Framing = BodyFraming::kNone;
  uint64_t ContentLength = 0;  // when Framing is kLength
  // The client asked for "100-continue" before sending its body.
  bool ExpectContinue = false;
  // The connection may carry another request after this one's reply, as far
  // as the request's version and Connection field tell (the reply may still
  // close it).
  bool KeepAlive = true;

  // The address of the client, as "ip:port" ("[ip]:port" for IPv6).
  std::string RemoteAddr;

  // The value of the first field named name, letter case ignored; empty when
  // there is none.
  std::string_view FieldValue(std::string_view name) const;
  bool AtLeast(int major, int minor) const {
    return Major > major || (Major == major && Minor >= minor);
  }
};

}  // namespace http

#endif  // HTTP_REQUEST_H_
