// The simulated rack: boards, sensors, FPGA registers and clocks described by a rack file,
// steered at run time (tests, the "simulator" registry subtree).
//
// Thread-safe: all calls may come from any thread. Deterministic when the thermal model is off:
// then nothing moves by itself and fan speed registers take their reference at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/mci/tree_node.hpp"

namespace bmc::sim
{

class SimPool : public BoardPool
{
public:
    // Throws icfg::ConfigError "FILE:LINE: reason" for a rack it refuses.
    static std::unique_ptr<SimPool> LoadFile(const std::string& path);
    static std::unique_ptr<SimPool> LoadText(const std::string& xml, const std::string& name);

    ~SimPool() override;

    std::vector<Uri> GetAllLocalBoardUris() const override;
    Board* GetBoard(const Uri& uri) const override;

    // Steering, by board short name and sensor id; unknown names throw istd::Exception.
    void SetThermal(bool running);
    bool IsThermal() const;
    void SetReachable(const std::string& board, bool reachable); // GetBoard gives null
    void SetBoardFailing(const std::string& board, bool failing); // board calls throw
    void SetClockOffset(const std::string& board, double seconds); // board - controller
    double GetClockOffset(const std::string& board) const;
    void SetFpgaFail(const std::string& board, bool fail);          // reads give status 1
    void SetFpgaReadThrows(const std::string& board, bool throws);  // reads throw
    void SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws);
    std::uint16_t GetFpgaRegister(const std::string& board, std::uint16_t address) const;
    void SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value);
    void SetSensorValue(const std::string& board, SensorId id, double value);
    void SetSensorValid(const std::string& board, SensorId id, bool valid);
    void SetSensorFail(const std::string& board, SensorId id, bool fail); // Read throws
    int GetPowerDowns(const std::string& board) const;
    int GetShutdowns(const std::string& board) const;

    // The "simulator" registry subtree that steers this pool.
    std::shared_ptr<mci::TreeNode> CreateControlTree();

private:
    SimPool();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace bmc::sim
