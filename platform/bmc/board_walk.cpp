// The failure texts of the shared board and sensor walk.
#include "platform/bmc/board_walk.hpp"

#include "platform/metrics/metrics.hpp"

namespace bmc
{

// Turns the failures that the walk templates catch into message text and metrics. VisitBoard and
// ForEachSensor pass their current exception here, and it is rethrown locally because that is how
// its type and what() can be reached. The metric functions swallow whatever the registry throws,
// so a walk goes on without its figures.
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

// The colon sets this text apart from BoardProblemText: "Problem accessing board: proc_3" against
// "Problem accessing board proc_3. Exception: ...".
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

// ForEachSensor calls this inside its catch handler, where a second exception from the board would
// leave the loop and skip the remaining sensors.
std::string NameOf(const Board& board, const std::string& label) noexcept
{
    try
    {
        return board.GetShortName();
    }
    catch (...)
    {
        return label;
    }
}

// VisitBoard calls this only after the visit returned normally, so a visit that threw adds no
// duration.
void RecordBoardVisit(const std::string& name, double seconds) noexcept
{
    try
    {
        // Registered once and then reused; if registering throws, the static stays unset and the
        // next call tries again.
        static metrics::HistogramFamily& visits = metrics::Registry::Default().AddHistogram(
            "talvor_backend_request_duration_seconds",
            "Time a worker pass spent on one board's BMC.", {"board"});
        visits.WithLabels({name}).Observe(seconds);
    }
    catch (...)
    {
        // Counting never disturbs the walk.
    }
}

namespace
{

metrics::CounterFamily& BoardErrors()
{
    static metrics::CounterFamily& errors = metrics::Registry::Default().AddCounter(
        "talvor_backend_errors_total",
        "Failed board accesses: absent (not in the pool), board, sensor, late (no answer by a "
        "pass's deadline).",
        {"board", "kind"});
    return errors;
}

} // namespace

void CountBoardError(const std::string& name, const char* kind) noexcept
{
    try
    {
        BoardErrors().WithLabels({name, kind}).Increment();
    }
    catch (...)
    {
    }
}

void DeclareBoardErrors(const std::vector<std::string>& names) noexcept
{
    try
    {
        for (const std::string& name : names)
        {
            // Looking a counter up without incrementing it is enough to create it, so two names
            // give eight counters.
            for (const char* kind : {"absent", "board", "sensor", "late"})
            {
                BoardErrors().WithLabels({name, kind});
            }
        }
    }
    catch (...)
    {
    }
}

} // namespace bmc
