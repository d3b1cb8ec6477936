// Tells and takes what a reload changes in the board pool.
#include "platform/iapp/pool_reload.hpp"

#include "platform/iapp/guarded_hook.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace iapp
{
namespace
{

// The name is looked up in POOL at the time of the call, so a leaving board must be described
// before the change is taken and a new one after it.
std::string BoardText(const bmc::BoardPool& pool, const bmc::Uri& uri)
{
    return "board " + istd::PrintableText(pool.GetBoardName(uri)) + " (" +
           istd::PrintableText(uri.ToString()) + ")";
}

} // namespace

void TakePoolChange(TalvorApplication& app, bmc::PoolChange& change)
{
    for (const std::string& what : change.restart)
    {
        istd::LogWarning("Configuration reload: " + what + " takes effect at the next restart");
    }
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    std::vector<std::string> leaving;
    // The texts are kept as strings now, because the pool is asked for these boards' names while
    // it still has them; the log lines follow once they are gone.
    for (const bmc::Uri& uri : change.removed)
    {
        leaving.push_back(BoardText(pool, uri));
    }
    if (!change.removed.empty())
    {
        // The hook runs before Take(), so the application can still reach the boards. If it
        // throws, Guarded logs that and the change is taken all the same.
        Guarded("OnBoardsLeaving", [&] { app.OnBoardsLeaving(change.removed); });
    }
    change.Take();
    for (const std::string& board : leaving)
    {
        istd::LogInfo("Configuration reload: " + board + " removed");
    }
    for (const bmc::Uri& uri : change.added)
    {
        istd::LogInfo("Configuration reload: " + BoardText(pool, uri) +
                      " added; it joins the tree and the workers once it answers");
    }
    for (const std::string& what : change.applied)
    {
        istd::LogInfo("Configuration reload: " + what);
    }
}

} // namespace iapp
