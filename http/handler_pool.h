#ifndef HTTP_HANDLER_POOL_H_
#define HTTP_HANDLER_POOL_H_

#include <functional>
#include <memory>

namespace http {

// Threads for handlers that run long, off the event loops. Work is given to
// an idle thread, or to a new one when none is idle: no bound, so that
// requests on different connections run at the same time however many
// block. A thread idle for a while ends.
class HandlerPool {
 public:
  HandlerPool();
  // Waits for the work under way to end.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Run(std::function<void()> work);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace http

#endif  // HTTP_HANDLER_POOL_H_
