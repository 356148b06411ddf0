#ifndef HTTP_SERVING_BLOCKING_H_
#define HTTP_SERVING_BLOCKING_H_

namespace http {

// Says that the calling thread may block (in a file's open or read, on a
// pipe) for as long as this lives. On a thread of the handler pool, the pool
// may start one more piece of work meanwhile, within its cap on threads, so
// that work that blocks holds up none of the work waiting behind it. On any
// other thread it does nothing. Scopes may nest: the outermost counts.
class Blocking {
 public:
  Blocking();
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
};

}  // namespace http

#endif  // HTTP_SERVING_BLOCKING_H_
