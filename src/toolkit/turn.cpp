// The turns' state kept per thread (rv/turn.hpp).
#include "rv/turn.hpp"

namespace rv::turn_detail {

namespace {
thread_local TurnWay* t_owed_ways = nullptr;
}  // namespace

TurnWay*& owed_ways() { return t_owed_ways; }

}  // namespace rv::turn_detail
