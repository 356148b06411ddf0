#include "http/serving/trim_rule.h"

#include <algorithm>

namespace http {

bool TrimRule::ShouldTrim(const Look& look) {
  const bool pool_busy = look.PoolBegun != begun_ || !look.PoolIdle;
  begun_ = look.PoolBegun;
  spell_ = spell_ || pool_busy;
  head_peak_ = std::max({head_peak_, look.HeadPeak, look.HeadInUse});
  const size_t fall = head_peak_ - look.HeadInUse;
  const bool heads_fell = fall >= kMinFall && fall >= head_peak_ - head_peak_ / 2;
  const bool spell_ended = spell_ && !pool_busy;
  if (!heads_fell && !spell_ended) return false;
  // Work still running on the pool goes on with its spell, to be trimmed
  // after in its turn.
  spell_ = pool_busy;
  head_peak_ = look.HeadInUse;
  ++begun_;  // the trim's own piece of work
  return true;
}

}  // namespace http
