#ifndef MEMORY_BUDGET_H_
#define MEMORY_BUDGET_H_

// A number of bytes that many holders draw on together: buffered request
// heads, pictures being decoded and the replies made of them. A holder
// reserves what it will use before it allocates it and gives it back when
// the memory is freed. Nothing here waits on a thread: a holder that finds
// too little free queues a Ticket, and is told through a callback once its
// bytes are set aside for it, in the order the tickets were queued.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace memory {

class Budget;

// Bytes held of a budget; given back when this goes. Move-only.
class Reservation {
 public:
  Reservation() = default;
  ~Reservation() { Reset(); }
  Reservation(Reservation&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  size_t Bytes() const { return bytes_; }
  // Gives back all but keep bytes. REQUIRES: keep <= Bytes().
  void ShrinkTo(size_t keep);
  // Adds what other holds of the same budget to this one.
  // REQUIRES: both are of one budget, or one of them is empty.
  void Merge(Reservation&& other);
  void Reset() { ShrinkTo(0); }

 private:
  friend class Budget;
  Reservation(Budget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
  Budget* budget_ = nullptr;
  size_t bytes_ = 0;
};

class Budget {
 public:
  // Called once, with the budget's lock held, when a queued ticket's bytes
  // have been set aside: it must only hand the news on (post it to an
  // event loop, say), never block or call back into the budget.
  using Granted = std::function<void()>;

  // A place in the queue. Its destructor withdraws it; bytes granted and
  // not taken go back.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The bytes once granted; an empty reservation before, and the ticket
    // leaves the queue: either way the ticket is spent.
    Reservation Take();

   private:
    friend class Budget;
    struct State;
    Ticket(Budget* budget, std::shared_ptr<State> state) : budget_(budget), state_(std::move(state)) {}
    Budget* budget_;
    std::shared_ptr<State> state_;
  };

  explicit Budget(size_t capacity) : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // Withdraws the tickets still queued (CancelWaiters). REQUIRES: no
  // reservation is left, and no ticket outlives the budget.
  ~Budget() { CancelWaiters(); }

  size_t Capacity() const { return capacity_; }
  size_t InUse() const;
  // The most that was in use at any moment since the last call (since the
  // budget was made, for the first), and the next span begins: at what is
  // in use now. Each reservation and grant counts, however soon it went
  // back.
  size_t TakePeak();

  // n bytes at once, when they are free and no ticket waits ahead; an empty
  // reservation otherwise (n = 0 always succeeds).
  [[nodiscard]] Reservation TryReserve(size_t n);
  // A ticket for n bytes: granted is called once they are set aside, at
  // once (before Queue returns) when TryReserve would give them. REQUIRES:
  // 0 < n <= Capacity(), or the ticket would never be granted.
  [[nodiscard]] std::unique_ptr<Ticket> Queue(size_t n, Granted granted);
  // Withdraws every ticket still queued; their callbacks are dropped, never
  // called. For the end of the holders' world: a callback may own what
  // holds its ticket.
  void CancelWaiters();

 private:
  friend class Reservation;
  friend class Ticket;
  // REQUIRES: mu_ held. Sets bytes aside for the tickets at the front of
  // the queue while they fit.
  void grantLocked();
  // Counts n bytes more in use, and the peak with them. REQUIRES: mu_ held.
  void takeLocked(size_t n);
  void release(size_t n);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t used_ = 0;  // reserved, granted tickets included
  size_t peak_ = 0;  // the most of used_ since TakePeak()
  std::list<std::shared_ptr<Ticket::State>> waiters_;
};

}  // namespace memory

#endif  // MEMORY_BUDGET_H_
