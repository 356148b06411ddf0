#ifndef HTTP_SERVING_TRIM_RULE_H_
#define HTTP_SERVING_TRIM_RULE_H_

#include <cstddef>
#include <cstdint>

namespace http {

// When the allocator's free memory goes back to the system (malloc_trim):
// memory freed in the allocator's arenas stays with the process otherwise,
// and the pages of thousands of ended connections lie between the blocks
// of those still open, where no threshold at the top of an arena reaches
// them. Two kinds of work leave much of it behind:
//
// - Long request heads, on the head budget: a trim once the budget's use
//   has fallen to half or less of the most it held since the last trim, by
//   kMinFall at least. The heads still open keep their memory; what the
//   ended ones freed goes back without waiting for every head to end, and
//   what is kept for nobody stays within about what the open heads hold,
//   or kMinFall. (Beyond that stays the free memory at the top of each
//   arena but the first, which a trim does not reach: the allocator gives
//   it back itself past M_TRIM_THRESHOLD, which the program sets.) A fall
//   from the budget's peak to nothing takes a trim per halving: about
//   log2(peak / kMinFall) + 1, 7 for the 790 MB budget of a machine of
//   25 GB.
// - A spell of work on the handler pool (pictures): a trim at the first
//   look that finds the pool idle after it was busy.
//
// The rule only decides; the caller looks now and then, gives it what the
// budget and the pool say, and trims when told to, as one piece of pool
// work, and does not look again until that trim has ended. Not
// thread-safe: one caller.
class TrimRule {
 public:
  // The least fall of the head budget's use that a trim is worth: some 7
  // long heads' charges (Session's 2.1 MB each), a quarter of the 64 MB
  // koch is to come back within after a flood of long heads. A trim took 7 ms over what 2,000 heads of 60 KB
  // had left (bench/flood.py PID 3000 heads 2000 --head-bytes 60000
  // --hold-head 500000), 35 to 197 ms over what 12,000 of 1 MB had; a
  // client that opens and ends a few long heads over and over makes none.
  static constexpr size_t kMinFall = size_t{16} << 20;

  // What the caller saw at one look.
  struct Look {
    uint64_t PoolBegun = 0;  // HandlerPool::Activity::Begun
    bool PoolIdle = true;    // HandlerPool::Activity::Idle
    size_t HeadPeak = 0;     // the budget's most in use since the last look (Budget::TakePeak)
    size_t HeadInUse = 0;    // the budget's use now
  };

  // Whether to trim now. When true, the trim counts as given to the pool:
  // the one piece of work it begins there is not taken for a spell, and
  // the budget's fall is measured afresh from HeadInUse.
  bool ShouldTrim(const Look& look);
  // The trim that ShouldTrim asked for was not given to the pool after all
  // (it had no thread): no piece of work of it is to be looked for.
  void NotGiven() { --begun_; }

 private:
  uint64_t begun_ = 0;       // the pool's work begun, as of the last look
  bool spell_ = false;       // the pool has been busy since the last trim
  size_t head_peak_ = 0;     // the budget's most in use since the last trim
};

}  // namespace http

#endif  // HTTP_SERVING_TRIM_RULE_H_
