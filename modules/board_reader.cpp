// The sensor reads of the worker passes.
#include "modules/board_reader.hpp"

#include "platform/bmc/board_walk.hpp"

bool AnswersAtOnce(const bmc::BoardPool& pool, const bmc::Uri& uri) noexcept
{
    try
    {
        const bmc::Board* board = pool.GetBoard(uri);
        return board == nullptr || board->AnswersAtOnce();
    }
    catch (...)
    {
        return true;
    }
}

void BoardReader::ReadBoard(bmc::BoardPool& pool, const bmc::Uri& uri,
                            const std::vector<bmc::SensorId>& ids, bool withLimits, BoardRead& out,
                            const std::atomic<bool>* abandoned) noexcept
{
    const auto start = std::chrono::steady_clock::now();
    out.board = nullptr;
    out.error = nullptr;
    try
    {
        out.board = pool.GetBoard(uri);
        if (out.board == nullptr)
        {
            out.sensors.clear();
            return;
        }
        // The entries of the last pass are overwritten, not made anew.
        out.sensors.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            if (abandoned != nullptr && abandoned->load())
            {
                return; // its pass went on without it: nothing it reads now is used
            }
            SensorRead& sensorRead = out.sensors[i];
            sensorRead.id = ids[i];
            sensorRead.sensor = nullptr;
            sensorRead.reading = {};
            sensorRead.limits = {};
            sensorRead.error = nullptr;
            try
            {
                bmc::Sensor* sensor = out.board->GetSensor(ids[i]);
                if (sensor == nullptr)
                {
                    continue;
                }
                sensorRead.reading = sensor->Read();
                if (withLimits)
                {
                    sensorRead.limits = sensor->GetLimits();
                }
                sensorRead.sensor = sensor;
            }
            catch (...)
            {
                sensorRead.error = std::current_exception();
            }
        }
        bmc::RecordBoardVisit(
            bmc::NameOf(*out.board, bmc::BoardLabel(uri)),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    catch (...)
    {
        // Out of memory while recording, or the look-up threw: the board failed as a whole.
        out.board = nullptr;
        out.sensors.clear();
        out.error = std::current_exception();
    }
}
