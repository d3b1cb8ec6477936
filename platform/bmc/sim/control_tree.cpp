// The "simulator" registry subtree: leaves that read and steer the simulated rack.
#include "platform/bmc/sim/control_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/ireg/typed_leaf.hpp"
#include "platform/istd/exception.hpp"

namespace bmc::sim::detail
{
namespace
{

// Ten minutes: longer than any timeout a test could mean to pass.
constexpr int c_maxDelayMilliseconds = 600000;

// How a leaf reaches what it shows: Get() and, when Writable(), Set(value).
// The board-level leaves use functions; the many per-sensor leaves a pointer to what their
// sensor's leaves share, so a large rack does not pay two std::function objects per leaf.
template <typename T> struct FunctionAccess
{
    // Must be given: calling an empty std::function throws.
    std::function<T()> get;
    // Left empty for a read-only leaf; Writable() tests just that, and Set() must not be called
    // then.
    std::function<void(T)> set;

    bool Writable() const { return static_cast<bool>(set); }
    T Get() const { return get(); }
    void Set(T value) const { set(value); }
};

// Declared ahead because the two types need each other: the access points to the steering, and the
// steering contains leaves built on the access. Get() and Set() are therefore defined after both.
struct SensorSteering;

// A sensor leaf's reach: the three leaves of a sensor share one SensorSteering.
struct SensorAccess
{
    enum Item_e : std::uint8_t
    {
        eValue,
        eValid,
        eFail
    };

    // The object that contains the leaf holding this access. A plain pointer, because a shared one
    // would make the steering own itself and never be freed.
    const SensorSteering* steering;
    Item_e item;

    static bool Writable() { return true; }
    // All three items travel as double; the two flags are 1 or 0.
    double Get() const;
    void Set(double value) const;
};

// An int leaf; read-only unless its access is writable. Values outside [MIN, MAX] are refused.
template <typename Access> class IntLeaf : public ireg::IntLeaf
{
public:
    // The flags are taken from the access before it is moved into its member, since the base class
    // is initialized first.
    IntLeaf(std::string name, Access access, int min, int max)
        : ireg::IntLeaf(std::move(name), access.Writable()
                                             ? mci::c_flagReadable | mci::c_flagWritable
                                             : mci::c_flagReadable),
          m_access(std::move(access)), m_min(min), m_max(max)
    {
    }

    using ireg::IntLeaf::OnSet;

    // Takes a double only if it is a whole number in range: for 0 to 1, 1.0 passes while 0.5, 2.0
    // and NaN are refused. The test has to precede the cast, as casting a double that int cannot
    // hold is undefined.
    void OnSet(const double* value, std::size_t, std::size_t) override
    {
        if (!std::isfinite(*value) || std::trunc(*value) != *value || *value < m_min ||
            *value > m_max)
        {
            Refuse();
        }
        Write(static_cast<int>(*value));
    }
    void OnSet(const std::string* value, std::size_t, std::size_t) override
    {
        int number = 0;
        const char* last = value->data() + value->size();
        auto [end, error] = std::from_chars(value->data(), last, number);
        // The whole text must be the number: "12" passes, while "12ms", " 12", "+12" and an empty
        // text are refused, and so is a number too large for int. The leaf's own range is left to
        // Write.
        if (value->empty() || error != std::errc() || end != last)
        {
            Refuse();
        }
        Write(number);
    }

private:
    int Read() const override { return static_cast<int>(m_access.Get()); }
    // The double and text forms end here too. The range is tested again for their sake and for an
    // int that arrives directly.
    void Write(const int& value) override
    {
        // Keeps a read-only leaf from calling its empty set function.
        if (!m_access.Writable())
        {
            throw mci::NotWritable(GetPath());
        }
        if (value < m_min || value > m_max)
        {
            Refuse();
        }
        m_access.Set(value);
    }
    // Never returns, so callers go on below it with a value known to be good.
    [[noreturn]] void Refuse() const
    {
        throw istd::Exception(GetPath() + " takes a whole number from " + std::to_string(m_min) +
                                  " to " + std::to_string(m_max),
                              true);
    }

    Access m_access;
    // Both bounds are inclusive and apply to writes only; what Read returns is not checked against
    // them.
    int m_min;
    int m_max;
};

// A leaf that is declared writable in every case, so its access must have a working Set();
// Writable() is not asked.
template <typename Access> class DoubleLeaf : public ireg::DoubleLeaf
{
public:
    DoubleLeaf(std::string name, Access access)
        : ireg::DoubleLeaf(std::move(name), mci::c_flagReadable | mci::c_flagWritable),
          m_access(std::move(access))
    {
    }

    using ireg::DoubleLeaf::OnSet;

    void OnSet(const int* value, std::size_t, std::size_t) override { Write(*value); }
    // Follows the rules of the int leaf's text form, but also takes fractions and exponents such
    // as "1e3". "1e400" is beyond double and refused.
    void OnSet(const std::string* value, std::size_t, std::size_t) override
    {
        double number = 0.0;
        const char* last = value->data() + value->size();
        auto [end, error] = std::from_chars(value->data(), last, number);
        if (value->empty() || error != std::errc() || end != last)
        {
            throw istd::Exception(GetPath() + " takes a number", true);
        }
        Write(number);
    }

private:
    double Read() const override { return m_access.Get(); }
    void Write(const double& value) override
    {
        // Needed for text as well: from_chars accepts "inf" and "nan" as numbers, and they are
        // stopped here.
        if (!std::isfinite(value))
        {
            throw istd::Exception(GetPath() + " takes a finite number", true);
        }
        m_access.Set(value);
    }

    Access m_access;
};

// A sensor's three steering leaves in one allocation: a large rack has ten thousand of them.
// They keep the state alive as the other leaves do.
struct SensorSteering
{
    // The leaves get the address of the object being built and merely store it. That address must
    // stay good, so a SensorSteering is made in place and must not be copied or moved.
    SensorSteering(std::shared_ptr<SimState> rack, SimSensor* simSensor)
        : state(std::move(rack)), sensor(simSensor),
          value("value", SensorAccess{this, SensorAccess::eValue}),
          valid("valid", SensorAccess{this, SensorAccess::eValid}, 0, 1),
          fail("fail", SensorAccess{this, SensorAccess::eFail}, 0, 1)
    {
    }

    std::shared_ptr<SimState> state;
    // Looked up once when the tree is built, so reads and writes need no search by board and id.
    // It relies on the sensor staying where it is in the state, which the member above keeps
    // alive.
    SimSensor* sensor;
    DoubleLeaf<SensorAccess> value;
    IntLeaf<SensorAccess> valid;
    IntLeaf<SensorAccess> fail;
};

double SensorAccess::Get() const
{
    SimState& state = *steering->state;
    switch (item)
    {
    case eValue:
        return state.GetSensorValue(*steering->sensor);
    case eValid:
        return state.IsSensorValid(*steering->sensor) ? 1 : 0;
    case eFail:
        return state.IsSensorFail(*steering->sensor) ? 1 : 0;
    }
    return 0;
}

// For the two flags any value but 0 means true; their leaves let only 0 and 1 through.
void SensorAccess::Set(double value) const
{
    SimState& state = *steering->state;
    switch (item)
    {
    case eValue:
        state.SetSensorValue(*steering->sensor, value);
        break;
    case eValid:
        state.SetSensorValid(*steering->sensor, value != 0);
        break;
    case eFail:
        state.SetSensorFail(*steering->sensor, value != 0);
        break;
    }
}

using IntFunctions = FunctionAccess<int>;

// A node without flags is neither readable nor writable; it only holds children.
std::shared_ptr<mci::TreeNode> Container(const std::string& name)
{
    return std::make_shared<ireg::RegNode>(name, 0);
}

// Shows a bool as an int leaf of 0 or 1. Both functions must be given: the set function is wrapped
// in a lambda, so even an empty one would make the leaf count as writable. A read-only leaf is
// made with IntNode.
std::shared_ptr<mci::TreeNode> Flag(const std::string& name, std::function<bool()> get,
                                    std::function<void(bool)> set)
{
    return std::make_shared<IntLeaf<IntFunctions>>(name,
                                                   IntFunctions{[get = std::move(get)]
                                                                { return get() ? 1 : 0; },
                                                                [set = std::move(set)](int value)
                                                                {
                                                                    set(value != 0);
                                                                }},
                                                   0, 1);
}

// A null SET makes the leaf read-only, because the null reaches the access unwrapped.
std::shared_ptr<mci::TreeNode> IntNode(const std::string& name, std::function<int()> get,
                                       std::function<void(int)> set, int min, int max)
{
    return std::make_shared<IntLeaf<IntFunctions>>(
        name, IntFunctions{std::move(get), std::move(set)}, min, max);
}

// The functions copy the shared state and the board's name, so the leaves keep the simulated rack
// alive and do not depend on the arguments. Registers and sensors are listed once, here; ones that
// appear later get no node.
std::shared_ptr<mci::TreeNode> BoardTree(const std::shared_ptr<SimState>& state,
                                         const std::string& board)
{
    auto node = Container(board);
    node->Add(Flag(
        "reachable", [state, board] { return state->IsReachable(board); },
        [state, board](bool value) { state->SetReachable(board, value); }));
    // A counter to read: without a set function the bounds of 0 and 0 have no effect on what it
    // shows.
    node->Add(IntNode(
        "power_downs", [state, board] { return state->GetPowerDowns(board); }, nullptr, 0, 0));
    node->Add(IntNode(
        "shutdowns", [state, board] { return state->GetShutdowns(board); }, nullptr, 0, 0));
    node->Add(std::make_shared<DoubleLeaf<FunctionAccess<double>>>(
        "clock_offset",
        FunctionAccess<double>{[state, board] { return state->GetClockOffset(board); },
                               [state, board](double value)
                               {
                                   state->SetClockOffset(board, value);
                               }}));
    node->Add(Flag(
        "fpga_fail", [state, board] { return state->IsFpgaFail(board); },
        [state, board](bool value) { state->SetFpgaFail(board, value); }));
    node->Add(Flag(
        "fpga_write_fail", [state, board] { return state->IsFpgaWriteFail(board); },
        [state, board](bool value) { state->SetFpgaWriteFail(board, value); }));
    node->Add(Flag(
        "power_fail", [state, board] { return state->IsPowerFail(board); },
        [state, board](bool value) { state->SetPowerFail(board, value); }));
    node->Add(Flag(
        "powered", [state, board] { return state->IsPoweredOn(board); },
        [state, board](bool value) { state->SetPoweredOn(board, value); }));
    node->Add(IntNode(
        "delay_ms", [state, board] { return state->GetDelayMilliseconds(board); },
        [state, board](int value) { state->SetDelayMilliseconds(board, value); }, 0,
        c_maxDelayMilliseconds));

    auto fpga = node->Add(Container("fpga"));
    // Each register is named by its address in decimal, so 0x10 appears as "16". The leaf's upper
    // bound of 0xFFFF ensures that the cast to 16 bits loses nothing.
    for (std::uint16_t address : state->GetFpgaAddresses(board))
    {
        fpga->Add(IntNode(
            std::to_string(address),
            [state, board, address] { return state->GetFpgaRegister(board, address); },
            [state, board, address](int value)
            { state->SetFpgaRegister(board, address, static_cast<std::uint16_t>(value)); },
            0, 0xFFFF));
    }

    auto sensors = node->Add(Container("sensors"));
    const std::vector<SensorId> ids = state->GetSensorIds(board);
    // The number of children is known, so room is made once instead of growing step by step; a
    // sensor's own node does the same for its three.
    sensors->ReserveChildren(ids.size());
    for (SensorId id : ids)
    {
        auto sensor = sensors->Add(Container("ID_" + std::to_string(id)));
        sensor->ReserveChildren(3);
        auto steering = std::make_shared<SensorSteering>(state, &state->FindSensor(board, id));
        // Each of these pointers refers to one leaf but shares ownership of the whole
        // SensorSteering, so the leaf's siblings, sensor pointer and state last as long as any one
        // of the three is held.
        sensor->Add(std::shared_ptr<mci::TreeNode>(steering, &steering->value));
        sensor->Add(std::shared_ptr<mci::TreeNode>(steering, &steering->valid));
        sensor->Add(std::shared_ptr<mci::TreeNode>(steering, &steering->fail));
    }
    return node;
}

} // namespace

// One board's subtree by itself, without the "simulator" and "boards" nodes above it.
std::shared_ptr<mci::TreeNode> CreateBoardControlTree(const std::shared_ptr<SimState>& state,
                                                      const std::string& board)
{
    return BoardTree(state, board);
}

// The thermal switch belongs to the whole rack and sits beside "boards". The boards are those the
// state names at this moment; the tree does not follow later changes.
std::shared_ptr<mci::TreeNode> CreateControlTree(const std::shared_ptr<SimState>& state)
{
    auto root = Container("simulator");
    root->Add(Flag(
        "thermal", [state] { return state->IsThermal(); },
        [state](bool value) { state->SetThermal(value); }));
    auto boards = root->Add(Container("boards"));
    for (const std::string& board : state->GetShortNames())
    {
        boards->Add(BoardTree(state, board));
    }
    return root;
}

} // namespace bmc::sim::detail
