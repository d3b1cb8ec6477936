// Boards that join the pool after the start.
#include "modules/joined_boards.hpp"

#include <algorithm>
#include <iterator>

// The pool's generation is the cheap gate: while it equals the caller's value, no board is looked
// up and LISTED is not called.
std::vector<bmc::Uri> JoinedBoards(std::uint64_t& generation,
                                   const std::function<bool(const bmc::Uri&)>& listed)
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    const std::uint64_t now = pool.Generation();
    std::vector<bmc::Uri> joined;
    if (now == generation)
    {
        return joined;
    }
    // The value read before the walk is stored, so a change that comes during the walk still
    // differs at the next call and is looked at then.
    generation = now;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        // A listed board without an object yet is passed over here; it can be returned only by a
        // call after the generation has moved again.
        if (!listed(uri) && pool.GetBoard(uri) != nullptr)
        {
            joined.push_back(uri);
        }
    }
    return joined;
}

std::vector<bmc::Uri> LeftBoards(const std::vector<bmc::Uri>& held)
{
    // The listing is taken once, so all of HELD is judged against the same state of the pool.
    const std::vector<bmc::Uri> listed = bmc::BoardPool::Instance().GetAllLocalBoardUris();
    std::vector<bmc::Uri> left;
    std::copy_if(held.begin(), held.end(), std::back_inserter(left),
                 [&listed](const bmc::Uri& uri)
                 { return std::find(listed.begin(), listed.end(), uri) == listed.end(); });
    return left;
}

bool SomeBoardMayJoin()
{
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    const std::vector<bmc::Uri> uris = pool.GetAllLocalBoardUris();
    return std::any_of(uris.begin(), uris.end(),
                       [&pool](const bmc::Uri& uri) { return pool.GetBoard(uri) == nullptr; });
}
