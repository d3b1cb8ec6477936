// The "fans" registry node: the six fan leaves, their mean speed and the common set.
#include "registry/fans_node.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <sstream>

#include "platform/bmc/bmc.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/mci/factory.hpp"
#include "platform/mci/node.hpp"
#include "registry/fan_node.hpp"

namespace
{

// Builds the group of fan leaves on the fan board and spreads reads, writes and fault queries over
// them. Init looks the board up in the pool while OnBoard takes a given one; both end in AddFans,
// which fills m_fans, and the reading, writing and fault methods walk that array in table order.
// The two ways of setting a speed differ in how a failure comes back: Write gathers device errors
// and throws them as one, SetEachFan records them in a FanWrites and returns it. AddFans has to
// run first, because the weak pointers in m_fans are empty until then.
constexpr const char* c_traceFile = "fans_node";

// Called from the catch handlers of SetEachFan, which is noexcept: an exception leaving this
// function would end the process there, so a failed allocation is swallowed.
void NoteNotSet(FanWrites& writes, const FanNode& fan, const char* failure) noexcept
{
    try
    {
        writes.notSet.push_back({fan.GetName(), fan.GetAddress(), failure});
    }
    catch (...)
    {
        // Out of memory: the fan is still not counted as set.
    }
}

} // namespace

FansNode::FansNode() : FanSpeedLeaf("fans", mci::c_flagReadable | mci::c_flagWritable) {}

FansNode::~FansNode() = default;

bmc::Board* FansNode::FindFanBoard()
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        bmc::Board* board = nullptr;
        bool isFanBoard = false;
        // One board failing to answer must not cost the whole run its fan control, so it is
        // skipped like an unreachable one.
        try
        {
            board = pool.GetBoard(uri);
            isFanBoard = board != nullptr && board->GetType() == bmc::eIcbBoard;
        }
        catch (const std::exception& e)
        {
            // GetType can throw after GetBoard has already set the pointer, so it is cleared here
            // to send this board down the same skip path as a null one.
            board = nullptr;
            std::ostringstream text;
            text << "Fans node: problem accessing board " << uri.ToString() << ": " << e.what();
            istd::LogWarning(text.str());
        }
        if (board == nullptr)
        {
            istd::TraceWrite(1, istd::ThisFncName(), c_traceFile, __LINE__,
                             "Problem accessing board: " + uri.ToString());
            continue;
        }
        if (isFanBoard)
        {
            // The first match ends the search, so this loop does not ask the boards that come
            // later in the pool's order.
            return board;
        }
    }
    return nullptr;
}

bool FansNode::Init()
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    try
    {
        bmc::Board* fanBoard = FindFanBoard();
        if (fanBoard == nullptr)
        {
            istd::LogInfo("Fans node: ICB board was not found.");
            return false;
        }
        AddFans(*fanBoard);
        return true;
    }
    catch (const istd::Exception&)
    {
        std::ostringstream text;
        text << "Failed to initialise fans node: " << GetName();
        istd::LogWarning(text.str());
        return false;
    }
}

// Does without the pool search and without Init's exception handling, so whatever AddFans throws
// reaches the caller.
std::shared_ptr<FansNode> FansNode::OnBoard(bmc::Board& board)
{
    auto fans = std::make_shared<FansNode>();
    fans->AddFans(board);
    return fans;
}

void FansNode::AddFans(bmc::Board& board)
{
    for (std::size_t i = 0; i < m_fan_addresses.size(); ++i)
    {
        // Slot i gets the leaf for address i, for example slot 1 the fan at 0x48, which is what
        // makes a walk over m_fans follow table order. The cast to 16 bits loses nothing, as the
        // largest address is 0x68.
        m_fans[i] = Add(mci::factory::Create<FanNode, mci::LocalNodeStructure>(
            &board, static_cast<std::uint16_t>(m_fan_addresses[i])));
    }
}

FanWrites FansNode::SetEachFan(double speed) const noexcept
{
    return SetEachFan(speed, {m_fan_addresses.begin(), m_fan_addresses.end()});
}

FanWrites FansNode::SetEachFan(double speed,
                               const std::vector<std::uint16_t>& addresses) const noexcept
{
    // Fan by fan rather than through the group's write, so one failing fan (a refusal, a board
    // that does not answer) does not keep the others slow.
    FanWrites writes;
    for (const auto& entry : m_fans)
    {
        const auto fan = std::dynamic_pointer_cast<FanNode>(entry.lock());
        // With ADDRESSES {0x48, 0x60} only the second and the fifth fan get past this test. An
        // address that belongs to no leaf matches nothing.
        if (!fan ||
            std::find(addresses.begin(), addresses.end(), fan->GetAddress()) == addresses.end())
        {
            continue;
        }
        try
        {
            fan->Set(speed, 0, mci::c_noRelPath);
            // Reached only when Set returned normally, so a write that threw is not counted.
            ++writes.written;
            continue;
        }
        catch (const std::exception& e)
        {
            NoteNotSet(writes, *fan, e.what());
        }
        catch (...)
        {
            NoteNotSet(writes, *fan, "Unknown exception.");
        }
    }
    return writes;
}

std::string FanWrites::NotSetText(std::uint32_t speed) const
{
    if (notSet.empty())
    {
        return {};
    }
    std::ostringstream text;
    if (written == 0)
    {
        text << "No fan could be set to " << speed << " RPM.";
        return text.str();
    }
    text << "Fans set to " << speed << " RPM except ";
    for (std::size_t i = 0; i < notSet.size(); ++i)
    {
        text << (i == 0 ? "" : ", ") << notSet[i].name;
    }
    text << ", which could not be set.";
    return text.str();
}

std::vector<double> FansNode::GetReferenceFansSpeed() const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    std::vector<double> speeds;
    for (const auto& entry : m_fans)
    {
        const auto fan = std::dynamic_pointer_cast<FanNode>(entry.lock());
        double speed = 0.0;
        // A fan that gives no speed adds no entry, so the result can be shorter than the table and
        // a position in it does not identify a fan.
        if (fan && fan->GetReferenceSpeed(speed))
        {
            speeds.push_back(speed);
        }
    }
    return speeds;
}

double FansNode::Read() const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    double sum = 0.0;
    std::uint16_t readable = 0;
    std::exception_ptr firstFailure;
    for (const auto& entry : m_fans)
    {
        // Making a shared pointer from an expired weak one throws std::bad_weak_ptr. This stands
        // outside the try block, so a missing leaf ends the whole read instead of being left out
        // of the mean.
        const mci::Node fan(std::shared_ptr<mci::TreeNode>(entry), mci::c_noRelPath);
        double speed = 0.0;
        try
        {
            if (fan.GetValue<double>(speed, 0))
            {
                sum += speed;
                ++readable;
            }
        }
        catch (const std::exception&)
        {
            // One fan that cannot be read leaves the mean to the others.
            if (!firstFailure)
            {
                // The exception_ptr keeps the exception's own type, so the rethrow below still
                // lets a caller tell a device error from an unreachable board.
                firstFailure = std::current_exception();
            }
        }
    }
    if (readable == 0 && firstFailure)
    {
        std::rethrow_exception(firstFailure);
    }
    // Speeds of 3000 and 3100 with four fans failing give 6100 / 2 = 3050, since only the fans
    // that answered are divided by. Zero is returned when no fan gave a value and none threw.
    return readable > 0 ? sum / readable : 0.0;
}

// Takes a pointer to one of FanNode's fault methods, so that ReadFault and WriteFault share the
// counting and the wording.
template <typename Fault> std::string FansNode::FaultOfFans(Fault fault) const
{
    std::string first;
    std::size_t faulty = 0;
    std::size_t fans = 0;
    for (const auto& entry : m_fans)
    {
        const auto fan = std::dynamic_pointer_cast<FanNode>(entry.lock());
        if (!fan)
        {
            continue;
        }
        ++fans;
        if (std::string text = ((*fan).*fault)(); !text.empty())
        {
            if (faulty++ == 0)
            {
                // Later faults only raise the count: with faults on the third and fifth fan the
                // result is the third fan's text followed by " (2 of 6 fans)".
                first = std::move(text);
            }
        }
    }
    if (faulty == 0)
    {
        return {};
    }
    return first + " (" + std::to_string(faulty) + " of " + std::to_string(fans) + " fans)";
}

std::string FansNode::ReadFault() const
{
    return FaultOfFans(&FanNode::ReadFault);
}

std::string FansNode::WriteFault() const
{
    return FaultOfFans(&FanNode::WriteFault);
}

void FansNode::RefreshMeasuredSpeeds() const noexcept
{
    try
    {
        Read();
    }
    catch (...)
    {
        // Only the kept speeds go stale; the fans' control does not depend on them.
    }
}

void FansNode::Write(const double& speed)
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    // A fan the board refuses must not keep the others from their speed; the refusals are
    // reported together once every fan was tried.
    std::string refused;
    for (const auto& entry : m_fans)
    {
        try
        {
            // Only istd::DeviceError is caught below. Any other exception, such as
            // std::bad_weak_ptr from an expired leaf, leaves the loop at this fan with the earlier
            // ones already set.
            std::shared_ptr<mci::TreeNode>(entry)->Set(speed, 0, mci::c_noRelPath);
        }
        catch (const istd::DeviceError& e)
        {
            refused += (refused.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    if (!refused.empty())
    {
        throw istd::DeviceError(refused, true);
    }
}
