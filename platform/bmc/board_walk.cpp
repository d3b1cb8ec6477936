// The failure texts of the shared board and sensor walk.
#include "platform/bmc/board_walk.hpp"

namespace bmc
{

std::string DescribeException(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e)
    {
        return std::string(". Exception: ") + e.what();
    }
    catch (...)
    {
        return ". Unknown exception.";
    }
}

std::string MissingBoardText(const std::string& label)
{
    return "Problem accessing board: " + label;
}

std::string BoardProblemText(const std::string& label, const std::exception_ptr& error)
{
    return "Problem accessing board " + label + DescribeException(error);
}

std::string SensorProblemText(SensorId id, const std::string& label)
{
    return "Problem accessing sensor id: " + std::to_string(id) + " on board " + label;
}

} // namespace bmc
