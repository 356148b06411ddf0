#ifndef LISTE_DEF_H_
#define LISTE_DEF_H_

#include <string_view>

namespace liste {

// One element of a singly linked list of text values. A list is a pointer
// to its first node; null is the empty list. Pointers own nothing.
struct Node {
  std::string_view Value;
  Node* Next = nullptr;
};

}  // namespace liste

#endif  // LISTE_DEF_H_
