// The simulated board pool: loads a rack file and forwards steering to the shared rack state.
#include "platform/bmc/sim/sim_pool.hpp"

#include "platform/bmc/sim/control_tree.hpp"
#include "platform/bmc/sim/rack_file.hpp"
#include "platform/bmc/sim/sim_state.hpp"
#include "platform/icfg/configuration.hpp"

namespace bmc::sim
{

namespace
{
// Tens of thousands of boards fit; a file far beyond any rack is refused instead of parsed.
constexpr std::size_t c_maxRackBytes = 64 * 1024 * 1024;

// A reloaded rack file against the running rack; taking it updates the control tree too.
class RackReload : public PoolChange
{
public:
    // Planning leaves the running rack untouched: CompareRack fills the base's lists, and if it
    // throws over a name clash no plan object comes to exist.
    RackReload(std::shared_ptr<detail::SimState> state, detail::RackDescription rack,
               std::weak_ptr<mci::TreeNode> controlTree)
        : m_state(std::move(state)), m_rack(std::move(rack)), m_controlTree(std::move(controlTree))
    {
        // The parameter has been moved from by now, so the comparison must use m_rack.
        detail::SimState::RackChange change = m_state->CompareRack(m_rack);
        added = std::move(change.added);
        removed = std::move(change.removed);
        restart = std::move(change.restart);
    }

    void Take() override
    {
        // Restart notes alone do not count: a file that changes just the ambient temperature fills
        // restart, and taking it leaves the running rack as it is.
        if (added.empty() && removed.empty())
        {
            return; // a reload that changed no board (a log rotation's) moves nothing
        }
        // Names are gathered before TakeRack, since ShortNameOf looks among the listed boards and
        // gives an empty string for one that has left.
        std::vector<std::string> leaving;
        for (const Uri& uri : removed)
        {
            leaving.push_back(m_state->ShortNameOf(uri));
        }
        // This moves m_rack out, so a plan can be taken once.
        m_state->TakeRack(std::move(m_rack));
        // The tree may never have been made, or its owner may have let it go; the rack has changed
        // all the same and just the publishing is skipped.
        const std::shared_ptr<mci::TreeNode> root = m_controlTree.lock();
        const std::shared_ptr<mci::TreeNode> boards = root ? root->GetChild("boards") : nullptr;
        if (!boards)
        {
            return;
        }
        // Removal goes by name and comes first, because a joining board may take over the name of
        // a leaving one.
        for (const std::string& name : leaving)
        {
            boards->RemoveFromPublished(name);
        }
        // By now TakeRack has listed the new boards, so their names can be looked up.
        for (const Uri& uri : added)
        {
            boards->AddToPublished(
                detail::CreateBoardControlTree(m_state, m_state->ShortNameOf(uri)));
        }
    }

private:
    std::shared_ptr<detail::SimState> m_state;
    detail::RackDescription m_rack;
    // Weak, so that a plan nobody takes does not keep the tree alive.
    std::weak_ptr<mci::TreeNode> m_controlTree;
};

} // namespace

std::unique_ptr<SimPool> SimPool::LoadFile(const std::string& path)
{
    // Moved, not copied: a large rack's description is megabytes, and a copy would leave them
    // behind in the heap as holes.
    auto rack = detail::ParseRack(icfg::Configuration::Load(path, "rack file", c_maxRackBytes));
    // The constructor is private, so std::make_unique cannot be used here.
    return std::unique_ptr<SimPool>(
        new SimPool(std::make_shared<detail::SimState>(std::move(rack))));
}

std::unique_ptr<SimPool> SimPool::LoadText(const std::string& xml, const std::string& name)
{
    auto rack = detail::ParseRack(icfg::Configuration::FromText(xml, name));
    return std::unique_ptr<SimPool>(
        new SimPool(std::make_shared<detail::SimState>(std::move(rack))));
}

SimPool::SimPool(std::shared_ptr<detail::SimState> state) : m_state(std::move(state)) {}

// Drops the pool's share of the state; a RackReload still held keeps it alive through its own
// shared pointer.
SimPool::~SimPool() = default;

std::vector<Uri> SimPool::GetAllLocalBoardUris() const
{
    return m_state->GetAllUris();
}

// The pointer stays owned by the rack state, which keeps even a removed board's object, so callers
// must not delete it.
Board* SimPool::GetBoard(const Uri& uri) const
{
    return m_state->GetBoard(uri);
}

std::string SimPool::GetBoardName(const Uri& uri) const
{
    // Asked for every board of a pass: a look-up, not a walk of the rack.
    std::string name = m_state->ShortNameOf(uri);
    // An empty name means that the address is not listed, as after a reload that removed the
    // board.
    return name.empty() ? BoardLabel(uri) : name;
}

std::uint64_t SimPool::Generation() const
{
    return m_state->Generation();
}

// Loads, parses and compares now, but changes nothing until Take is called. The plan gets the
// control tree known at this moment, so a tree made later is not updated by it.
std::unique_ptr<PoolChange> SimPool::PlanReload(const std::string& path)
{
    return std::make_unique<RackReload>(
        m_state, detail::ParseRack(icfg::Configuration::Load(path, "rack file", c_maxRackBytes)),
        m_controlTree);
}

void SimPool::SetThermal(bool running)
{
    m_state->SetThermal(running);
}

bool SimPool::IsThermal() const
{
    return m_state->IsThermal();
}

void SimPool::AdvanceModel(double seconds)
{
    m_state->AdvanceModel(seconds);
}

void SimPool::SetReachable(const std::string& board, bool reachable)
{
    m_state->SetReachable(board, reachable);
}

void SimPool::SetBoardFailing(const std::string& board, bool failing)
{
    m_state->SetBoardFailing(board, failing);
}

void SimPool::SetClockOffset(const std::string& board, double seconds)
{
    m_state->SetClockOffset(board, seconds);
}

double SimPool::GetClockOffset(const std::string& board) const
{
    return m_state->GetClockOffset(board);
}

void SimPool::SetFpgaFail(const std::string& board, bool fail)
{
    m_state->SetFpgaFail(board, fail);
}

void SimPool::SetFpgaWriteFail(const std::string& board, bool fail)
{
    m_state->SetFpgaWriteFail(board, fail);
}

void SimPool::SetPowerFail(const std::string& board, bool fail)
{
    m_state->SetPowerFail(board, fail);
}

void SimPool::SetPoweredOn(const std::string& board, bool on)
{
    m_state->SetPoweredOn(board, on);
}

void SimPool::SetDelayMilliseconds(const std::string& board, int milliseconds)
{
    m_state->SetDelayMilliseconds(board, milliseconds);
}

void SimPool::SetFpgaReadThrows(const std::string& board, bool throws)
{
    m_state->SetFpgaReadThrows(board, throws);
}

void SimPool::SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws)
{
    m_state->SetFpgaWriteThrows(board, address, throws);
}

std::uint16_t SimPool::GetFpgaRegister(const std::string& board, std::uint16_t address) const
{
    return m_state->GetFpgaRegister(board, address);
}

void SimPool::SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value)
{
    m_state->SetFpgaRegister(board, address, value);
}

void SimPool::SetSensorValue(const std::string& board, SensorId id, double value)
{
    // Lookup and setting are separate steps; the reference stays good in between because the state
    // keeps its boards, even removed ones.
    m_state->SetSensorValue(m_state->FindSensor(board, id), value);
}

void SimPool::SetSensorValid(const std::string& board, SensorId id, bool valid)
{
    m_state->SetSensorValid(m_state->FindSensor(board, id), valid);
}

void SimPool::SetSensorFail(const std::string& board, SensorId id, bool fail)
{
    m_state->SetSensorFail(m_state->FindSensor(board, id), fail);
}

int SimPool::GetPowerDowns(const std::string& board) const
{
    return m_state->GetPowerDowns(board);
}

int SimPool::GetShutdowns(const std::string& board) const
{
    return m_state->GetShutdowns(board);
}

std::shared_ptr<mci::TreeNode> SimPool::CreateControlTree()
{
    std::shared_ptr<mci::TreeNode> tree = detail::CreateControlTree(m_state);
    // Kept weakly for PlanReload: the caller owns the tree, and after a second call the newer tree
    // is the one that later plans update.
    m_controlTree = tree;
    return tree;
}

} // namespace bmc::sim
