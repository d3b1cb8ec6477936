// The boards that answer after a worker made its lists, and those a reload removed: a worker
// takes them in, or drops them, before a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/bmc/bmc.hpp"

// The boards that joined the pool: once the pool's generation moved away from GENERATION (which
// is then updated), the boards the pool has now and LISTED does not know, in the pool's order;
// else none. A board the pool lists but does not have yet has not joined.
std::vector<bmc::Uri> JoinedBoards(std::uint64_t& generation,
                                   const std::function<bool(const bmc::Uri&)>& listed);
// Of HELD, the boards the pool no longer lists (a reload removed them), in HELD's order.
std::vector<bmc::Uri> LeftBoards(const std::vector<bmc::Uri>& held);
// True when a board the pool lists does not answer yet, so it may still join.
bool SomeBoardMayJoin();
