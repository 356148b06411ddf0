/*
 * Writes header fields as "name:value" lines, reads them back one line per iterator step, and
 * looks up a request's field by name.
 */
#include "http/request.h"

#include "http/token.h"

namespace http {

FieldList::Iterator::Iterator(std::string_view rest) : rest_(rest) {
  if (rest_.empty()) return;
  const size_t colon = rest_.find(':');
  // Searching from the colon lets a value hold further colons: in "a:b:c\n" colon is 1, end is 5,
  // and the value is "b:c".
  const size_t end = rest_.find('\n', colon);
  field_ = FieldView{rest_.substr(0, colon), rest_.substr(colon + 1, end - colon - 1)};
}

FieldList::Iterator& FieldList::Iterator::operator++() {
  // The line is the name, ':', the value and '\n'.
  *this = Iterator(rest_.substr(field_.Name.size() + field_.Value.size() + 2));
  return *this;
}

void FieldList::Add(std::string_view name, std::string_view value) {
  lines_.append(name);
  lines_ += ':';
  lines_.append(value);
  lines_ += '\n';
  ++count_;
}

std::string_view Request::FieldValue(std::string_view name) const {
  for (const FieldView& field : Fields) {
    if (EqualsIgnoreCase(field.Name, name)) return field.Value;
  }
  return {};
}

}  // namespace http
