#ifndef SERVER_SERVE_H_
#define SERVER_SERVE_H_

// The koch program, given its options.

#include <cstddef>
#include <cstdint>
#include <string>

namespace koch {

// The port koch serves on, and the prefix of the lock that keeps it to one
// koch at a time.
inline constexpr uint16_t kPort = 3000;
inline constexpr const char* kPortLockPrefix = "koch-http-port-";

// What koch serves with. koch's main makes it from the build's constants
// (koch takes no argument and reads no environment); a test program makes
// it from its arguments.
struct Options {
  uint16_t Port = kPort;
  // Names the port's lock with the port; empty for none.
  std::string PortLockPrefix = kPortLockPrefix;
  // The absolute path of the picture /pluto serves.
  std::string PicturePath;
  // What the pictures being decoded and encoded, and their replies, may hold
  // together; 0 means half the memory the process may use.
  size_t PictureBudgetBytes = 0;
  // What buffered request heads may hold beyond each connection's own
  // allowance; 0 means serving's own share (http::Server::HeadBudgetBytes).
  size_t HeadBudgetBytes = 0;
};

// Sets the process up, prints the line that says where koch listens, and
// serves until serving fails; gives the exit status. Once per process,
// before any thread starts.
int Serve(const Options& options);

}  // namespace koch

#endif  // SERVER_SERVE_H_
