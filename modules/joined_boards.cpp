// Boards that join the pool after the start.
#include "modules/joined_boards.hpp"

#include <algorithm>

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
    generation = now;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        if (!listed(uri) && pool.GetBoard(uri) != nullptr)
        {
            joined.push_back(uri);
        }
    }
    return joined;
}

bool SomeBoardMayJoin()
{
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    const std::vector<bmc::Uri> uris = pool.GetAllLocalBoardUris();
    return std::any_of(uris.begin(), uris.end(),
                       [&pool](const bmc::Uri& uri) { return pool.GetBoard(uri) == nullptr; });
}
