// The once-per-change log of failing and late boards.
#include "modules/board_states.hpp"

#include <algorithm>
#include <cstdio>

#include "modules/action_events.hpp"
#include "platform/istd/log.hpp"

// Turns the outcome of each board read into log lines, error counts, cache entries and board
// events. Report sorts an outcome into Up or Down, and Down and Late both end in Failed, which
// compares the new text with the last one kept for that URI. An entry in m_states therefore means
// the board is failing, and Up erases it. VisitSensors uses read.board without a check, so it may
// run only after Report returned true.
std::string BoardStates::LateText(const std::string& label, double seconds)
{
    char number[32];
    // %g drops trailing zeros: 30.0 prints as 30 and 2.5 as 2.5.
    std::snprintf(number, sizeof number, "%g", seconds);
    return "Board " + label + " did not answer within " + number +
           " s: the pass goes on without it";
}

bool BoardStates::Report(const bmc::Uri& uri, const std::string& label, const BoardRead& read)
{
    if (read.board == nullptr)
    {
        bmc::CountBoardError(label, read.error ? "board" : "absent");
        Down(uri, !read.error,
             read.error ? bmc::BoardProblemText(label, read.error) : bmc::MissingBoardText(label));
        return false;
    }
    // The empty check is needed because all_of is true for an empty list, which would turn a board
    // read without sensors into a failed one. A sensor that is merely missing carries no error, so
    // it keeps the board up.
    const bool everySensorFailed =
        !read.sensors.empty() &&
        std::all_of(read.sensors.begin(), read.sensors.end(),
                    [](const SensorRead& s) { return s.error != nullptr; });
    if (everySensorFailed)
    {
        // A BMC that stopped answering: one line for the board, not one per sensor and pass.
        bmc::CountBoardError(bmc::NameOf(*read.board, label), "board");
        Down(uri, false, bmc::BoardProblemText(label, read.sensors.front().error));
        return false;
    }
    Up(uri, label, read.board->GetShortName());
    return true;
}

void BoardStates::VisitSensors(
    const bmc::Uri& uri, const std::string& label, const BoardRead& read,
    const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit)
{
    ReadingCache::BoardUpdate cache(uri, read.board->GetShortName());
    for (const SensorRead& got : read.sensors)
    {
        try
        {
            if (got.error)
            {
                // Rethrown so that a failed read and an exception from visit share the handler
                // below.
                std::rethrow_exception(got.error);
            }
            if (got.sensor == nullptr)
            {
                m_sensorFaults.Failed(uri, got.id, bmc::SensorProblemText(got.id, label));
                continue;
            }
            const int band = bmc::Sensor::ReadingLimit(got.reading, got.limits);
            cache.Reading(*got.sensor, got.reading, got.limits, band);
            visit(bmc::SensorAt{*read.board, *got.sensor, got.id, label}, got, band);
            // Comes after visit, so a sensor whose visit throws is not marked as read in the same
            // pass that reports it as failed.
            m_sensorFaults.Read(uri, got.id, label);
        }
        catch (...)
        {
            const std::string tail = bmc::DescribeException(std::current_exception());
            bmc::CountBoardError(bmc::NameOf(*read.board, label), "sensor");
            m_sensorFaults.Failed(uri, got.id, bmc::SensorProblemText(got.id, label) + tail);
            cache.ReadError(got.id, tail);
        }
    }
    ReadingCache::Instance().Store(std::move(cache));
}

void BoardStates::Up(const bmc::Uri& uri, const std::string& label, const std::string& shortName)
{
    if (ReadingCache::Instance().MarkUp(uri, shortName))
    {
        action_events::BoardState(shortName, true, "");
    }
    auto found = m_states.find(uri);
    if (found == m_states.end())
    {
        return;
    }
    std::string text = "Board " + label + " answers again";
    // With the same failure on five passes, the first was logged and this says 4 more.
    if (found->second.suppressed > 0)
    {
        text += " (" + std::to_string(found->second.suppressed) + " more failed passes not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eInfo, text);
    m_states.erase(found);
}

void BoardStates::Down(const bmc::Uri& uri, bool absent, const std::string& text)
{
    Failed(uri, absent ? ReadingCache::BoardError_e::eAbsent : ReadingCache::BoardError_e::eFailed,
           text);
}

void BoardStates::Late(const bmc::Uri& uri, const std::string& label, double seconds)
{
    std::string name = label;
    try
    {
        if (const bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri))
        {
            name = bmc::NameOf(*board, label);
        }
    }
    catch (...)
    {
        // Counted under its label.
    }
    bmc::CountBoardError(name, "late");
    // The text varies only with the label and the seconds, so repeated late passes compare equal
    // in Failed and are counted, not logged.
    Failed(uri, ReadingCache::BoardError_e::eLate, LateText(label, seconds));
}

void BoardStates::Failed(const bmc::Uri& uri, ReadingCache::BoardError_e kind,
                         const std::string& text)
{
    // Done before the comparison below, so that repeats which are not logged still count as failed
    // reads.
    m_worker.CountFailedRead();
    const std::string shortName = ReadingCache::Instance().MarkDown(uri, kind, text);
    if (!shortName.empty())
    {
        action_events::BoardState(shortName, false, text);
    }
    State& state = m_states[uri];
    if (state.failure == text)
    {
        ++state.suppressed;
        return;
    }
    std::string line = text;
    // For the failures A, A, A, B the log gets A, then B with "before: 2 more"; the count then
    // restarts for B.
    if (state.suppressed > 0)
    {
        line += " (before: " + std::to_string(state.suppressed) + " more failed passes not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eError, line);
    state.failure = text;
    state.suppressed = 0;
}
