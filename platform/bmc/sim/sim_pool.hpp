// The simulated rack: boards, sensors, FPGA registers and clocks described by a rack file,
// steered at run time (tests, the "simulator" registry subtree).
//
// Thread-safe: all calls may come from any thread. Deterministic when the thermal model is off:
// then nothing moves by itself and fan speed registers take their reference at once.
//
// Rack file (every attribute not marked required may be left out):
//
//   <rack thermal="1" ambient="25" thermal_tau="30">        thermal: 0 (default) freezes values
//     <board address="icb:0" type="ICB" name="icb"          required: address "<sub>:<id>", name
//            reachable="true"                               false: absent until steered in
//            prefix="ICB" firmware="APPLICATION" status="OK" power="ON" red_led="OFF"
//            fpga_revision="7" fw_revision="12" ipmi_version="2" fw_version="0x0203"
//            flash_id="0xef40" clock_offset="0.5" clock_drift="2e-6">
//       <fan reference="0x40" count="297"/>                 reference and speed (reference + 2)
//       <register address="0x10" value="0"/>                any other FPGA register
//       <sensor id="1" name="Inlet" type="TEMPERATURE" units="degrees C" nominal="30"
//               lnr="" lc="" lnc="5" hnc="70" hc="80" hnr="90" value="31"/>
//     </board>
//   </rack>
//
// - Enumerations (type, firmware, status, power, red_led, sensor type) take the name from the
//   bmc name tables or the number. Numbers may be written in hex with "0x" (integers only).
// - A threshold that is absent or empty is not valid. value defaults to nominal; with neither
//   the sensor starts with no reading.
// - Thermal model: a temperature sensor's value is its steady state at the fans' starting speed;
//   slower fans raise it (toward ambient + rise * (1625 + start rpm) / (1625 + mean rpm)) with
//   time constant thermal_tau seconds; a powered-off board cools toward ambient. Fans follow
//   their reference with a 1 s time constant. Other sensors wander by 0.4 % of nominal. Board
//   clocks gain clock_drift seconds per second of model time (microsecond resolution).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/mci/tree_node.hpp"

namespace bmc::sim
{

namespace detail
{
class SimState;
}

class SimPool : public BoardPool
{
public:
    // Throws icfg::ConfigError "FILE:LINE: reason" for a rack it refuses.
    static std::unique_ptr<SimPool> LoadFile(const std::string& path);
    static std::unique_ptr<SimPool> LoadText(const std::string& xml, const std::string& name);

    ~SimPool() override;

    std::vector<Uri> GetAllLocalBoardUris() const override; // in address order
    Board* GetBoard(const Uri& uri) const override;
    std::string GetBoardName(const Uri& uri) const override;
    std::uint64_t Generation() const override; // moves with every change of reachability

    // What the rack file at PATH would change: boards at new addresses join, boards it lacks
    // leave, a kept board keeps its state (a change of its description, or of the rack's own
    // settings, takes a restart). The control tree, once made, follows. Throws
    // icfg::ConfigError "FILE:LINE: reason" as LoadFile does.
    std::unique_ptr<PoolChange> PlanReload(const std::string& path);

    // Steering, by board short name and sensor id; unknown names throw istd::Exception.
    void SetThermal(bool running);
    bool IsThermal() const;
    // Runs the model SECONDS ahead as if that much time had passed (tests); no-op when frozen.
    void AdvanceModel(double seconds);
    // Board calls throw while a board is unreachable or failing.
    void SetReachable(const std::string& board, bool reachable);   // GetBoard gives null
    void SetBoardFailing(const std::string& board, bool failing);  // board calls throw
    void SetClockOffset(const std::string& board, double seconds); // board - controller
    double GetClockOffset(const std::string& board) const;
    void SetFpgaFail(const std::string& board, bool fail);      // reads give status 1
    void SetFpgaWriteFail(const std::string& board, bool fail); // writes give status 1
    void SetPowerFail(const std::string& board, bool fail);     // PowerDown/ShutDown give status 1
    void SetPoweredOn(const std::string& board, bool on);       // as if switched on or off by hand
    void SetFpgaReadThrows(const std::string& board, bool throws); // reads throw
    void SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws);
    // Every call to the board (sensor reads, FPGA, clock, power, information items) first waits
    // this long, without holding up the other boards; a shorter delay ends waits early.
    void SetDelayMilliseconds(const std::string& board, int milliseconds);
    // Undeclared registers throw here; through the Board they give status 1.
    std::uint16_t GetFpgaRegister(const std::string& board, std::uint16_t address) const;
    void SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value);
    // The value the sensor reads from now on (with the thermal model running, where it moves on
    // from); its validity is switched apart, by SetSensorValid.
    void SetSensorValue(const std::string& board, SensorId id, double value);
    void SetSensorValid(const std::string& board, SensorId id, bool valid);
    void SetSensorFail(const std::string& board, SensorId id, bool fail); // Read throws
    // PowerDown and ShutDown switch the board's power off (its readings become invalid); each
    // accepted call is counted.
    int GetPowerDowns(const std::string& board) const;
    int GetShutdowns(const std::string& board) const;

    // The "simulator" registry subtree that steers this pool. Its nodes share the pool's state,
    // so they stay safe to call if the pool is destroyed first.
    std::shared_ptr<mci::TreeNode> CreateControlTree();

private:
    explicit SimPool(std::shared_ptr<detail::SimState> state);
    std::shared_ptr<detail::SimState> m_state;
    std::weak_ptr<mci::TreeNode> m_controlTree;
};

} // namespace bmc::sim
