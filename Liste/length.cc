/*
 * Walks the chain once, using neither recursion nor extra memory.
 */
#include "Liste/length.h"

namespace liste {

int64_t Length(const Node* first) {
  int64_t c = 0;
  while (first != nullptr) {
    ++c;
    first = first->Next;
  }
  return c;
}

}  // namespace liste
