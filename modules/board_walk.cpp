// The failure texts shared by the workers' board and sensor walks.
#include "modules/board_walk.hpp"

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

std::string SensorProblemText(bmc::SensorId id, const std::string& label)
{
    return "Problem accessing sensor id: " + std::to_string(id) + " on board " + label;
}
