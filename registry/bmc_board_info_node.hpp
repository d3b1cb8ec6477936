// Read-only registry leaf showing one item of a board's management information.
//
// Every read asks the board at that moment (its type first, whatever the item); nothing is cached
// and no lock is taken. The board belongs to the board pool and must outlive the node. The
// operating-system board (eOsBoard) has no firmware or status data: its status items give no
// value and its revisions read 0. Failures throw to the caller.
#pragma once

#include <cstddef>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/ireg/reg_node.hpp"
#include "platform/istd/enum_map.hpp"

class BmcBoardInfoNode : public ireg::RegNode
{
public:
    // The item kind; its name in the table below is the node name.
    enum BoardInfoData_e : int
    {
        eDevice = 0,
        eType = 1,
        eFirmwareType = 2,
        eStatus = 3,
        ePowerStatus = 4,
        eFpgaRevision = 5,
        eRedLight = 6,
        eFwVersion = 7,
        eFwRevision = 8,
        eFwFlashId = 9,
        eIpmiVersion = 10,
    };

    // Throws istd::Exception("invalid value") for a kind without a name.
    BmcBoardInfoNode(BoardInfoData_e kind, bmc::Board* board);
    ~BmcBoardInfoNode() override;

    BoardInfoData_e GetKind() const { return m_kind; }

    std::size_t OnGetSize(const std::string& relPath) const override;
    // Text for the device prefix and the enumeration items, int for the numbers.
    int OnGetValueType(const std::string& relPath) const override;

    using ireg::RegNode::OnGet;
    // The device prefix or an enumeration name ("invalid value" for a value without one).
    std::size_t OnGet(std::string* value, std::size_t index, std::size_t count) const override;
    // A revision or version number. "fw_version" and "fw_flash_id" throw "Unsupported type: ..."
    // when the board does not report them.
    std::size_t OnGet(int* value, std::size_t index, std::size_t count) const override;

private:
    bmc::Board* m_board;
    BoardInfoData_e m_kind;
};

// The name of KIND; throws istd::Exception("invalid value") when it has none.
std::string BoardInfoDataTypeToStr(const BmcBoardInfoNode::BoardInfoData_e& kind);

template <>
const istd::BiMap<BmcBoardInfoNode::BoardInfoData_e>
    istd::EnumMap<BmcBoardInfoNode::BoardInfoData_e>::items;
