#ifndef HTTP_CORE_REQUEST_H_
#define HTTP_CORE_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace http {

// A header field: the name in its own letter case, the value with
// surrounding white space removed.
struct Field {
  std::string Name;
  std::string Value;
};

// A field of a request head, viewing the head's bytes.
struct FieldView {
  std::string_view Name;
  std::string_view Value;
};

// The fields of a request head as they arrived, in order: a view of the
// head's field lines, each "name:value" and its line end (CRLF or a bare
// LF), all of them checked already. A field is taken apart when it is
// reached, so that reading a head copies none of its fields.
class FieldList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using pointer = const FieldView*;
    using reference = const FieldView&;

    Iterator() = default;
    const FieldView& operator*() const { return field_; }
    const FieldView* operator->() const { return &field_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators of one list are equal when they have as much left.
    bool operator==(const Iterator& other) const { return rest_.size() == other.rest_.size(); }

   private:
    friend class FieldList;
    explicit Iterator(std::string_view rest);
    std::string_view rest_;  // from the current field's line on
    FieldView field_;
    size_t line_bytes_ = 0;  // of the current line, its line end included
  };

  FieldList() = default;
  // REQUIRES: lines holds count well-formed field lines, each ending in LF.
  FieldList(std::string_view lines, size_t count) : lines_(lines), count_(count) {}

  Iterator begin() const { return Iterator(lines_); }
  Iterator end() const { return Iterator(lines_.substr(lines_.size())); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::string_view lines_;
  size_t count_ = 0;
};

// How the request's body is framed on the connection.
enum class BodyFraming : uint8_t { kNone, kLength, kChunked };

// A request head, as the request reader gives it to the server. Its texts
// view the head's bytes where the connection received them (and the
// reader's own storage for a path that percent-decoding changed): they are
// valid while the request's handler runs, until the connection reads on
// (the request's body, or the next request).
struct Request {
  std::string_view Method;
  // The request-target exactly as sent.
  std::string_view Target;
  // The percent-decoded path of the target ("*" for the asterisk form, the
  // authority for CONNECT).
  std::string_view Path;
  // The query after "?", as sent; HasQuery tells an empty query from none.
  std::string_view RawQuery;
  bool HasQuery = false;
  // The reader found Path canonical already (a "/" first, and no empty,
  // "." or ".." segment but an empty last one): no redirect can follow.
  // False when it did not look, or found otherwise.
  bool PathIsClean = false;
  int Major = 1;
  int Minor = 1;
  FieldList Fields;
  // The Host field, or the authority of an absolute-form target.
  std::string_view Host;

  BodyFraming Framing = BodyFraming::kNone;
  uint64_t ContentLength = 0;  // when Framing is kLength
  // The client asked for "100-continue" before sending its body.
  bool ExpectContinue = false;
  // The connection may carry another request after this one's reply, as far
  // as the request's version and Connection field tell (the reply may still
  // close it).
  bool KeepAlive = true;

  // The address of the client, as "ip:port" ("[ip]:port" for IPv6); set by
  // the session, which keeps the text.
  std::string_view RemoteAddr;

  // The value of the first field named name, letter case ignored; empty when
  // there is none.
  std::string_view FieldValue(std::string_view name) const;
  bool AtLeast(int major, int minor) const {
    return Major > major || (Major == major && Minor >= minor);
  }
};

}  // namespace http

#endif  // HTTP_CORE_REQUEST_H_
