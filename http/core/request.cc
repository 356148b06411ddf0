#include "http/core/request.h"

#include "http/core/token.h"

namespace http {
namespace {

void appendLength(std::string& out, size_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Reads a length written by appendLength at the front of s, and drops it.
size_t takeLength(std::string_view& s) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

}  // namespace

FieldList::Iterator::Iterator(std::string_view rest) : rest_(rest) {
  if (rest_.empty()) return;
  std::string_view s = rest_;
  const size_t name = takeLength(s);
  field_.Name = s.substr(0, name);
  s.remove_prefix(name);
  const size_t value = takeLength(s);
  field_.Value = s.substr(0, value);
  field_bytes_ = rest_.size() - s.size() + value;
}

FieldList::Iterator& FieldList::Iterator::operator++() {
  *this = Iterator(rest_.substr(field_bytes_));
  return *this;
}

void FieldList::Add(std::string_view name, std::string_view value) {
  appendLength(fields_, name.size());
  fields_.append(name);
  appendLength(fields_, value.size());
  fields_.append(value);
  ++count_;
}

std::string_view Request::FieldValue(std::string_view name) const {
  for (const FieldView& field : Fields) {
    if (EqualsIgnoreCase(field.Name, name)) return field.Value;
  }
  return {};
}

}  // namespace http
