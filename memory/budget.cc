/*
 * Keeps one count of bytes in use under a single mutex and hands shares of it out as Reservations,
 * at once or through a first-in, first-out queue of tickets. Bytes given back pass through
 * release, which grants waiting tickets under the same lock. A ticket and the queue share one
 * State, whose flags tell Take whether to hand over bytes, leave the queue or do nothing.
 */
#include "memory/budget.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace memory {

struct Budget::Ticket::State {
  size_t Bytes = 0;
  Granted Done;
  bool Queued = true;   // in the budget's queue
  bool IsGranted = false;  // its bytes are set aside and not yet taken
  std::list<std::shared_ptr<State>>::iterator Place;
};

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    Reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void Reservation::ShrinkTo(size_t keep) {
  assert(keep <= bytes_);
  // An empty reservation may have a null budget_; 0 < 0 fails here, so Reset on it never touches
  // the pointer.
  if (keep < bytes_) {
    budget_->release(bytes_ - keep);
    bytes_ = keep;
  }
}

void Reservation::Merge(Reservation&& other) {
  if (other.bytes_ == 0) return;
  if (bytes_ == 0) {
    *this = std::move(other);
    return;
  }
  assert(budget_ == other.budget_);
  bytes_ += other.bytes_;
  other.bytes_ = 0;
}

size_t Budget::InUse() const {
  const std::lock_guard lock(mu_);
  return used_;
}

void Budget::takeLocked(size_t n) {
  used_ += n;
  peak_ = std::max(peak_, used_);
}

size_t Budget::TakePeak() {
  const std::lock_guard lock(mu_);
  return std::exchange(peak_, used_);
}

Reservation Budget::TryReserve(size_t n) {
  if (n == 0) return {};
  const std::lock_guard lock(mu_);
  // Subtracting avoids the overflow that used_ + n could have, as used_ never exceeds capacity_.
  // With 60 of 100 used, 41 > 40 is refused.
  if (!waiters_.empty() || n > capacity_ - used_) return {};
  takeLocked(n);
  return Reservation(this, n);
}

std::unique_ptr<Budget::Ticket> Budget::Queue(size_t n, Granted granted) {
  assert(n > 0 && n <= capacity_);
  auto state = std::make_shared<Ticket::State>();
  state->Bytes = n;
  const std::lock_guard lock(mu_);
  if (waiters_.empty() && n <= capacity_ - used_) {
    takeLocked(n);
    state->Queued = false;
    state->IsGranted = true;
    granted();
  } else {
    state->Done = std::move(granted);
    state->Place = waiters_.insert(waiters_.end(), state);
  }
  return std::unique_ptr<Ticket>(new Ticket(this, std::move(state)));
}

void Budget::grantLocked() {
  // Stops at the first ticket that does not fit: with 10 free, a front ticket for 50 holds back
  // one for 10 behind it.
  while (!waiters_.empty() && waiters_.front()->Bytes <= capacity_ - used_) {
    const std::shared_ptr<Ticket::State> next = std::move(waiters_.front());
    waiters_.pop_front();
    takeLocked(next->Bytes);
    next->Queued = false;
    next->IsGranted = true;
    if (next->Done) next->Done();
    next->Done = nullptr;
  }
}

void Budget::CancelWaiters() {
  std::vector<Granted> dropped;
  {
    const std::lock_guard lock(mu_);
    for (const auto& w : waiters_) {
      // Keeps a later Take from erasing through Place, which clear() invalidates.
      w->Queued = false;
      dropped.push_back(std::move(w->Done));
    }
    waiters_.clear();
  }
  // Destroyed here, without the lock: what they own may give bytes back.
}

void Budget::release(size_t n) {
  const std::lock_guard lock(mu_);
  assert(n <= used_);
  used_ -= n;
  grantLocked();
}

Reservation Budget::Ticket::Take() {
  const std::lock_guard lock(budget_->mu_);
  State& s = *state_;
  if (s.IsGranted) {
    s.IsGranted = false;
    return Reservation(budget_, s.Bytes);
  }
  if (s.Queued) {
    // Compared before erase invalidates Place. Only the front ticket can hold others back.
    const bool first = s.Place == budget_->waiters_.begin();
    budget_->waiters_.erase(s.Place);
    s.Queued = false;
    s.Done = nullptr;
    // The tickets behind it may fit now.
    if (first) budget_->grantLocked();
  }
  return {};
}

// The returned Reservation dies after Take has unlocked mu_, so its release can lock it again.
Budget::Ticket::~Ticket() { (void)Take(); }

}  // namespace memory
