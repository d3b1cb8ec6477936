// Time synchronisation of the local boards' clocks against the controller's clock.
#include "modules/time_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>

#include "modules/action_events.hpp"
#include "modules/joined_boards.hpp"
#include "modules/settings_changes.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/icfg/element.hpp"
#include "platform/istd/log.hpp"

// Keeps the clocks of the local boards in step with the controller's. Before the loop UpdateUris
// fills m_uris and takes the reference board out of it; between passes DropLeftBoards and TakeIn
// adjust that list. Each pass hands the list to the read phase, where ReadAndSetClock compares a
// clock and corrects it at once, and the act step then only reports what was set. A failed board
// leaves its exception in its own step, so the others go on.
TimeSync& TimeSync::GetInstance()
{
    static TimeSync instance(true);
    return instance;
}

std::unique_ptr<TimeSync> TimeSync::CreateUnstarted()
{
    return std::unique_ptr<TimeSync>(new TimeSync(false));
}

namespace
{
// What this worker logs through its frame.
constexpr WorkerTexts c_timeSyncTexts{
    "*Time synchronization process started.",
    "*Time synchronization process stopped",
    "No settings found for Time Synchronization module",
    "Configuration for time synchronization is not available. Using default values",
    "Problem in time synchronization process - ",
    "Time Synchronization settings:",
    "time_sync",
    "void TimeSync::operator()()",
    "timesync"};
} // namespace

TimeSync::TimeSync(bool start) : WorkerModule(c_timeSyncTexts, Announce_e::eOnceRunning)
{
    if (start)
    {
        // Started from the constructor's body, when all members are initialised and the virtual
        // hooks already resolve to this class; the worker may use both immediately.
        m_worker.Start([this] { (*this)(); });
    }
}

TimeSync::~TimeSync()
{
    // The worker uses this object's members, so it has to end before they are destroyed: first ask
    // it to stop, then wait for the thread.
    StopThread();
    Join();
}

icfg::ElementRule TimeSync::SettingsRule()
{
    return WorkerSettingsRule("timesync", {false, {{"delta", icfg::ValueKind_e::eInteger}}});
}

bool TimeSync::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    std::shared_ptr<icfg::Element> element = m_worker.ReadCommonSettings(elements, m_frequency);
    if (!element)
    {
        // m_delta keeps its present value in this case.
        return false;
    }
    element->GetValue<int>("delta", m_delta);
    return true;
}

void TimeSync::LogProperties() const
{
    std::ostringstream text;
    text << m_worker.ReportHead(m_frequency) << c_indent << "delta     = " << m_delta << " seconds";
    istd::LogInfo(text.str());
}

void TimeSync::operator()()
{
    RunWorker(m_worker);
}

void TimeSync::ResetSettings()
{
    // These repeat the member initialisers in the header; change both together.
    m_frequency = 3600;
    m_delta = 2;
}

SettingsSummary TimeSync::Summary() const
{
    SettingsSummary summary = SummaryHead(m_worker, m_frequency);
    summary.push_back({"delta", PlainValue(std::to_string(m_delta) + " seconds")});
    return summary;
}

void TimeSync::UpdateUris()
{
    m_uris = bmc::BoardPool::Instance().GetAllLocalBoardUris();
    std::optional<std::size_t> reference;
    // A board that is missing or cannot be asked stays in the list: it may be reachable by the
    // next pass, and it must not end the synchronisation of the others.
    for (std::size_t i = 0; i < m_uris.size(); ++i)
    {
        bmc::VisitBoard(m_uris[i],
                        [&reference, i](const bmc::Board& board, const std::string& label)
                        {
                            if (board.GetType() == bmc::eOsBoard)
                            {
                                istd::LogInfo("Reference for time synchronization is board " +
                                              label + ".");
                                // Only the position is noted here: erasing inside the loop would
                                // shift the following boards and skip one.
                                reference = i;
                            }
                            else
                            {
                                istd::LogInfo("Board " + label + " will be synchronized.");
                            }
                        });
    }
    if (reference)
    {
        // Copied before the erase, which overwrites or destroys that entry. With boards A, O, B
        // and O as reference, the index is 1 and the list becomes A, B.
        m_reference = m_uris[*reference];
        m_uris.erase(m_uris.begin() + static_cast<std::ptrdiff_t>(*reference));
    }
    if (m_uris.empty())
    {
        istd::LogWarning("Cannot find boards for time synchronization - stopping the "
                         "synchronization process.");
        m_worker.RequestStopFromWorker();
    }
}

bool TimeSync::IsOutOfStep(const istd::Time& board, const istd::Time& asked,
                           const istd::Time& answered, int deltaSeconds)
{
    if (deltaSeconds <= 0)
    {
        return true; // every difference counts, also one inside the read's own time
    }
    const istd::Time tolerance(deltaSeconds, 0);
    // With a tolerance of 2, asked at 100 and answered at 103, a board is in step strictly between
    // 98 and 105; exactly 98 or 105 is out of step.
    return answered + tolerance <= board || board <= asked - tolerance;
}

void TimeSync::DropLeftBoards()
{
    for (const bmc::Uri& uri : LeftBoards(m_uris))
    {
        std::erase(m_uris, uri); // a reload removed it
    }
}

bool TimeSync::IsListed(const bmc::Uri& uri) const
{
    // The reference is no longer in m_uris, so it is compared separately; while none is found, the
    // empty optional equals no URI.
    return uri == m_reference || std::find(m_uris.begin(), m_uris.end(), uri) != m_uris.end();
}

void TimeSync::TakeIn(const std::vector<bmc::Uri>& joined)
{
    for (const bmc::Uri& uri : joined)
    {
        const bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri);
        // Unlike in UpdateUris, a board that cannot be found is not added.
        if (board != nullptr && board->GetType() != bmc::eOsBoard)
        {
            istd::LogInfo("Board " + bmc::BoardLabel(uri) + " will be synchronized.");
            m_uris.push_back(uri);
        }
    }
}

namespace
{

// The clock step of the board at URI: read, and written when DELTASECONDS out of step. The
// write is skipped once the pass went on without the board: its reference time is stale then,
// and the pass would not tell of it.
void ReadAndSetClock(const bmc::Uri& uri, int deltaSeconds, TimeSync::ClockStep& step,
                     const std::atomic<bool>& abandoned) noexcept
{
    // A blank start keeps a set flag or an error of an earlier pass from being taken for this
    // one's.
    step = TimeSync::ClockStep{};
    try
    {
        bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri);
        step.board = board;
        if (board == nullptr)
        {
            return;
        }
        const istd::Time asked = istd::Time::Now(7);
        step.boardTime = board->GetTime();
        // Taken after the answer, so it closes the interval begun by asked and is also the
        // freshest value to write.
        step.reference = istd::Time::Now(7);
        if (TimeSync::IsOutOfStep(step.boardTime, asked, step.reference, deltaSeconds) &&
            !abandoned.load())
        {
            board->SetTime(step.reference);
            // Reached only when SetTime did not throw, so a failed write is never reported as a
            // set clock.
            step.set = true;
        }
    }
    catch (...)
    {
        // The function is noexcept, so an escaping exception would end the process; it is stored
        // for the pass instead, and the board is cleared to mark the step as failed.
        step.board = nullptr;
        step.error = std::current_exception();
    }
}

} // namespace

void TimeSync::SyncronizeBoards()
{
    // The pointers refer to elements of m_uris, which joining and leaving boards may move, so they
    // are collected anew for each pass.
    m_passUris.clear();
    for (const bmc::Uri& uri : m_uris)
    {
        m_passUris.push_back(&uri);
    }
    ReadAndAct(
        m_clockSteps, m_passUris,
        [this](std::size_t i) -> ReadPhase<ClockStep>::Read
        {
            // URI and delta are copied into the task, so a read that outlasts the pass does not
            // depend on the list or the settings.
            return [uri = m_uris[i], delta = m_delta](ClockStep& step,
                                                      const std::atomic<bool>& abandoned)
            {
                ReadAndSetClock(uri, delta, step, abandoned);
            };
        },
        OnStop_e::eActOnEveryBoard,
        [](std::size_t, const std::string& label, const ClockStep& step)
        {
            if (!step.set)
            {
                return;
            }
            // Positive when the board was behind: reference 1000 and board 990 give 10, board 1005
            // gives -5.
            const std::int64_t difference = step.reference.Seconds() - step.boardTime.Seconds();
            std::ostringstream text;
            text << "Synchronizing time on board " << label << " - difference is " << difference
                 << " seconds. (Old time " << step.boardTime << "; New time " << step.reference
                 << ").";
            istd::LogStateChange(istd::LogLevel_e::eInfo, text.str());
            action_events::ClockSet(*step.board, static_cast<double>(difference));
        });
}
