// Registry leaf of one chassis fan, driven through two 16-bit registers of the fan board's FPGA:
// the reference speed at the base address and the measured speed at base + 2.
//
// Counts are inversely proportional to the speed: RPM = 1935483 / count (integer division,
// count 0 reads as 0 RPM). Reads and writes go to the FPGA on every call (the last speeds read
// are kept only for readers that must not touch the board, /metrics); no lock is taken (the board
// management library serialises register accesses), so the registry and the temperature control may
// call at the same time. The board belongs to the pool and must outlive the node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/ireg/typed_leaf.hpp"

// A fan speed written as text, in RPM: "4500", "4.5e3". Throws istd::Exception naming the
// text when it is not a number.
double FanSpeedFromText(const std::string& text);

// A leaf whose value is a fan speed in RPM, also read and written as a decimal text.
class FanSpeedLeaf : public ireg::DoubleLeaf
{
public:
    using ireg::DoubleLeaf::DoubleLeaf;
    using ireg::DoubleLeaf::OnGet;
    using ireg::DoubleLeaf::OnSet;
    // The speed as a decimal text (up to 17 significant digits).
    std::size_t OnGet(std::string* value, std::size_t index, std::size_t count) const final;
    // Sets the speed from a text that must be a number as a whole (FanSpeedFromText); nothing is
    // written on failure.
    void OnSet(const std::string* value, std::size_t index, std::size_t count) final;
};

class FanNode : public FanSpeedLeaf
{
public:
    // The count that gives one RPM: speed = c_rpmFactor / count.
    static constexpr std::uint32_t c_rpmFactor = 1935483;
    // The speeds a fan may be set to, in RPM, both included: the fan table's range.
    static constexpr std::uint32_t c_minSpeed = 2500;
    static constexpr std::uint32_t c_maxSpeed = 6500;

    // ADDRESS is the fan's base register; throws istd::Exception("Internal error: fan is not
    // properly instantiated") when it is not one of the six fan addresses.
    FanNode(bmc::Board* board, std::uint16_t address);
    ~FanNode() override;

    // "left_front" ... "right_rear" for the six base addresses 0x40 ... 0x68, "" otherwise.
    static std::string FanName(std::uint16_t address);
    // The count for SPEED (RPM), truncated toward zero; 0 RPM and speeds above c_rpmFactor give
    // 0. Throws istd::Exception("Too high rpm value: <speed>") for NaN, negative speeds and speeds
    // too slow for 16 bits (up to about 29.53 RPM).
    static std::uint16_t RpmToRaw(const double& speed);

    // Reads register ADDRESS as a speed in RPM; false, SPEED untouched, when the board refuses
    // the FPGA read. Throws istd::Unreachable when the board cannot be reached.
    bool ReadRPM(std::uint16_t address, double& speed) const;
    // The reference speed the fan was last set to, in RPM.
    bool GetReferenceSpeed(double& speed) const;

    std::uint16_t GetAddress() const { return m_address; }
    // The registry name of the board that carries the fan (kept by the pool; asks no BMC).
    std::string BoardName() const { return m_board->GetShortName(); }
    // The measured and the reference speed as last read, in RPM; NaN before the first read.
    double LastSpeedRpm() const { return m_lastSpeed.load(std::memory_order_relaxed); }
    double LastReferenceRpm() const { return m_lastReference.load(std::memory_order_relaxed); }
    // Why the last read / write of the fan's registers failed; empty when it worked (or none
    // was made yet).
    std::string ReadFault() const;
    std::string WriteFault() const;

private:
    // The measured speed in RPM. Throws istd::DeviceError naming the fan and the status when the
    // board refuses the FPGA read, istd::Unreachable when it cannot be reached.
    double Read() const override;
    // Sets the reference speed in RPM. Refuses (istd::Exception, nothing written) what RpmToRaw
    // refuses, with its message, then any speed outside c_minSpeed..c_maxSpeed: no write may stop
    // the fans. Throws istd::DeviceError naming the fan and the status when the board refuses
    // the write, istd::Unreachable when it cannot be reached.
    void Write(const double& speed) override;

    // Runs CALL, an FPGA access of the board; an exception from it means the board could not be
    // reached: it is kept in FAULT and thrown again as istd::Unreachable.
    template <typename Call> std::uint8_t Access(std::string& fault, Call&& call) const;
    void KeepFault(std::string& fault, std::string text) const;

    mutable std::mutex m_faultMutex; // guards the two faults
    mutable std::string m_readFault;
    std::string m_writeFault;
    std::uint16_t m_address;
    mutable std::atomic<double> m_lastSpeed{std::numeric_limits<double>::quiet_NaN()};
    mutable std::atomic<double> m_lastReference{std::numeric_limits<double>::quiet_NaN()};
    bmc::Board* m_board;
};
