// Fuzzes the simulated rack file: parsing, building the pool, and one look at every board and
// sensor with the model running.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/istd/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    istd::Log::m_enabled = false;
    std::unique_ptr<bmc::sim::SimPool> pool;
    try
    {
        pool = bmc::sim::SimPool::LoadText(std::string(reinterpret_cast<const char*>(data), size),
                                           "fuzz-rack.xml");
    }
    catch (const std::exception&)
    {
        return 0; // refused with its reason: what a bad rack file must get
    }
    pool->AdvanceModel(1.0);
    for (const bmc::Uri& uri : pool->GetAllLocalBoardUris())
    {
        const bmc::Board* board = pool->GetBoard(uri);
        if (board == nullptr)
        {
            continue;
        }
        for (const bmc::SensorId id : board->GetSensorsIds())
        {
            try
            {
                board->GetSensor(id)->Read();
            }
            catch (const std::exception&)
            {
            }
        }
    }
    return 0;
}
