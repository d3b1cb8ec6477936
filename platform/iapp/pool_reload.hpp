// A reload's change of the running board pool, told in the log and taken.
#pragma once

#include "platform/bmc/bmc.hpp"
#include "platform/iapp/talvor_application.hpp"

namespace iapp
{

// Names what takes a restart (one warning each), lets APP make ready for the boards that leave
// (OnBoardsLeaving, guarded), takes CHANGE, and logs one INFO line per board added or removed
// and per other change taken. On the main thread, before the configuration is taken, so that
// the workers find the new boards when they read their settings again.
void TakePoolChange(TalvorApplication& app, bmc::PoolChange& change);

} // namespace iapp
