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

// A field of a request head, viewing the FieldList that holds it.
struct FieldView {
  std::string_view Name;
  std::string_view Value;
};

// The fields of a request head as they arrived, in order. They are kept in
// one string, each field as the length of its name, the name, the length of
// its value and the value (lengths in 7-bit groups, low group first, the top
// bit set on all groups but the last): a field of short name and value
// costs its own bytes and two more, however many fields there are.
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
    std::string_view rest_;  // from the current field on
    FieldView field_;
    size_t field_bytes_ = 0;  // of the current field, lengths included
  };

  Iterator begin() const { return Iterator(fields_); }
  Iterator end() const { return Iterator(std::string_view(fields_).substr(fields_.size())); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Makes room for this many fields of so many name and value bytes in all,
  // each of name and value under 128 bytes; longer ones take a little more.
  void Reserve(size_t fields, size_t bytes) { fields_.reserve(bytes + 2 * fields); }

 private:
  std::string fields_;
  size_t count_ = 0;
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
  FieldList Fields;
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

#endif  // HTTP_CORE_REQUEST_H_
