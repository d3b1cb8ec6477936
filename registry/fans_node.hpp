// The registry node "fans": the six chassis fans as children, their mean speed as its value, one
// write that sets all six reference speeds, and the setting of each fan on its own that the
// control, the daemon's stop and the fans tool use to reach full speed.
//
// Init finds the fan board (type 44) in the pool and creates the fan leaves; it runs once, before
// the node is published. Afterwards the set of leaves does not change and the node may be called
// from any thread (registry requests, the temperature control); the fans' registers are written
// through the leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/fan_node.hpp"

// A fan that SetEachFan could not set.
struct FanNotSet
{
    std::string name;      // "left_front"
    std::uint16_t address; // its reference register
    std::string failure;   // what the write threw
};

// What setting each fan on its own came to.
struct FanWrites
{
    std::size_t written = 0;       // fans whose write was accepted
    std::vector<FanNotSet> notSet; // in table order
    // Empty when no fan failed; else "No fan could be set to SPEED RPM." or "Fans set to SPEED
    // RPM except left_front, right_rear, which could not be set."
    std::string NotSetText(std::uint32_t speed) const;
};

class FansNode : public FanSpeedLeaf
{
public:
    // Base register addresses of the six fans, in the order of the children.
    static constexpr std::array<unsigned int, 6> m_fan_addresses{0x40, 0x48, 0x50,
                                                                 0x58, 0x60, 0x68};

    FansNode();
    ~FansNode() override;

    // The first board of type 44 in the pool's order, or null; a board that cannot be reached
    // or whose type cannot be read is skipped (a failure is logged as a warning).
    static bmc::Board* FindFanBoard();

    // Creates the six fan leaves on the first board of type 44 in the pool's order. False (the
    // factory then drops the node) when there is no such board or an istd::Exception arose; a
    // board that cannot be reached or whose type cannot be read is skipped.
    bool Init() override;
    // The node with the six fan leaves on BOARD, which must outlive it (the pool's).
    static std::shared_ptr<FansNode> OnBoard(bmc::Board& board);

    // Writes SPEED (RPM) to each fan of ADDRESSES (reference registers; the six when not given)
    // on its own, in table order: a fan that fails, whatever it throws, neither stops the others
    // nor counts as set, and a fan is written even when it reads back SPEED. Never throws.
    FanWrites SetEachFan(double speed) const noexcept;
    FanWrites SetEachFan(double speed, const std::vector<std::uint16_t>& addresses) const noexcept;

    // The reference speed in RPM of every fan whose register could be read, in table order.
    std::vector<double> GetReferenceFansSpeed() const;
    // Reads every fan's measured speed, so the fans keep it for /metrics. Never throws.
    void RefreshMeasuredSpeeds() const noexcept;
    // What the fans' last reads / writes met, for /healthz: the first fan's fault and how many
    // fans had one ("Fan left_front: ... (6 of 6 fans)"); empty when every one worked.
    std::string ReadFault() const;
    std::string WriteFault() const;

private:
    // The mean measured speed of the fans that could be read; when none could, the first fan's
    // failure is thrown (istd::DeviceError, istd::Unreachable). Throws std::bad_weak_ptr when a
    // fan leaf is gone.
    double Read() const override;
    // Sets every fan's reference speed in table order. A refused value stops the loop, leaving
    // the fans before it set; a write the board refuses (istd::DeviceError) does not: every fan
    // is tried, then one istd::DeviceError names each fan that failed.
    void Write(const double& speed) override;
    void AddFans(bmc::Board& board);
    template <typename Fault> std::string FaultOfFans(Fault fault) const;

    std::array<std::weak_ptr<mci::TreeNode>, m_fan_addresses.size()> m_fans;
};
