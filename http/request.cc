#include "http/request.h"

#include "http/token.h"

namespace http {

std::string_view Request::FieldValue(std::string_view name) const {
  for (const Field& field : Fields) {
    if (EqualsIgnoreCase(field.Name, name)) return field.Value;
  }
  return {};
}

}  // namespace http
