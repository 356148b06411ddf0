#ifndef HTTP_CORE_HEAD_FIELDS_H_
#define HTTP_CORE_HEAD_FIELDS_H_

#include "http/core/read_error.h"
#include "http/core/request.h"
#include "http/core/target.h"

namespace http {

// Applies the fields that shape how a request is read (Host, Content-Length,
// Transfer-Encoding, Expect, Connection) to a request whose request line and
// fields are read: sets Host, Framing, ContentLength, ExpectContinue and
// KeepAlive, or returns why the request must be refused. The outcome does not
// depend on the order of the fields.
[[nodiscard]] ReadError CompleteHead(Request& request, TargetForm form);

}  // namespace http

#endif  // HTTP_CORE_HEAD_FIELDS_H_
