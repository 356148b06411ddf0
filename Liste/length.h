#ifndef LISTE_LENGTH_H_
#define LISTE_LENGTH_H_

#include <cstdint>

#include "Liste/def.h"

namespace liste {

// The number of nodes reached from first by following Next up to null.
// REQUIRES: the chain ends in a null Next.
int64_t Length(const Node* first);

}  // namespace liste

#endif  // LISTE_LENGTH_H_
