/*
 * Splits a head's field lines lazily, one each time an iterator is made at a line or advanced,
 * into views of the head's bytes. FieldValue walks them from the start on every call.
 */
#include "http/core/request.h"

#include <cstring>

#include "http/core/token.h"

namespace http {

FieldList::Iterator::Iterator(std::string_view rest) : rest_(rest) {
  // Nothing left is the end position, with an empty field.
  if (rest_.empty()) return;
  // field-line = field-name ":" OWS field-value OWS, checked when read.
  const auto* lf = static_cast<const char*>(std::memchr(rest_.data(), '\n', rest_.size()));
  // Relies on the LF that FieldList requires of every line.
  line_bytes_ = static_cast<size_t>(lf - rest_.data()) + 1;
  std::string_view line = rest_.substr(0, line_bytes_ - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t colon = line.find(':');
  field_.Name = line.substr(0, colon);
  field_.Value = TrimOws(line.substr(colon + 1));
}

FieldList::Iterator& FieldList::Iterator::operator++() {
  *this = Iterator(rest_.substr(line_bytes_));
  return *this;
}

std::string_view Request::FieldValue(std::string_view name) const {
  for (const FieldView& field : Fields) {
    if (EqualsIgnoreCase(field.Name, name)) return field.Value;
  }
  return {};
}

}  // namespace http
