// The registry node "fans": the six chassis fans as children, their mean speed as its value, and
// one write that sets all six reference speeds.
//
// Init finds the fan board (type 44) in the pool and creates the fan leaves; it runs once, before
// the node is published, and is the only writer of the fan references. Afterwards the node is
// read-only and may be called from any thread (registry requests, the temperature control).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/ireg/reg_node.hpp"

namespace bmc
{
class Board;
}

class FansNode : public ireg::RegNode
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

    // The reference speed in RPM of every fan whose register could be read, in table order.
    std::vector<double> GetReferenceFansSpeed() const;
    // Reads every fan's measured speed, so the fans keep it for /metrics. Never throws.
    void RefreshMeasuredSpeeds() const noexcept;
    // What the fans' last reads / writes met, for /healthz: the first fan's fault and how many
    // fans had one ("Fan left_front: ... (6 of 6 fans)"); empty when every one worked.
    std::string ReadFault() const;
    std::string WriteFault() const;

    std::size_t OnGetSize(const std::string& relPath) const override;
    int OnGetValueType(const std::string& relPath) const override;

    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    // The mean as a decimal text (up to 17 significant digits). Always 1.
    std::size_t OnGet(std::string* value, std::size_t index, std::size_t count) const override;
    // The mean measured speed of the fans that could be read; when none could, the first fan's
    // failure is thrown (istd::DeviceError, istd::Unreachable). Always 1. Throws
    // std::bad_weak_ptr when a fan leaf is gone.
    std::size_t OnGet(double* value, std::size_t index, std::size_t count) const override;
    // Sets every fan from a text that must be a number as a whole (boost::bad_lexical_cast).
    void OnSet(const std::string* value, std::size_t index, std::size_t count) override;
    // Sets every fan's reference speed in table order. A refused value stops the loop, leaving
    // the fans before it set; a write the board refuses (istd::DeviceError) does not: every fan
    // is tried, then one istd::DeviceError names each fan that failed.
    void OnSet(const double* value, std::size_t index, std::size_t count) override;

private:
    template <typename Fault> std::string FaultOfFans(Fault fault) const;

    std::array<std::weak_ptr<mci::TreeNode>, m_fan_addresses.size()> m_fans;
};
