// Read-only registry leaf of one board information item.
#include "registry/bmc_board_info_node.hpp"

#include <optional>

#include "platform/istd/exception.hpp"
#include "platform/istd/util.hpp"

// Serves one item of a board's information as text or as an int. The kind given at construction
// selects the item, and this table turns it into the node's name and into the name used in error
// messages. OnGetValueType tells which of the two OnGet forms suits the kind; the other form ends
// in ThrowUnsupported. A new kind therefore needs an entry here, a case in OnGetValueType and one
// in the matching OnGet.
template <>
const istd::BiMap<BmcBoardInfoNode::BoardInfoData_e>
    istd::EnumMap<BmcBoardInfoNode::BoardInfoData_e>::items{
        {BmcBoardInfoNode::eDevice, "device"},
        {BmcBoardInfoNode::eType, "type"},
        {BmcBoardInfoNode::eFirmwareType, "firmware_type"},
        {BmcBoardInfoNode::eStatus, "status"},
        {BmcBoardInfoNode::ePowerStatus, "power_status"},
        {BmcBoardInfoNode::eFpgaRevision, "fpga_revision"},
        {BmcBoardInfoNode::eRedLight, "red_light"},
        {BmcBoardInfoNode::eFwVersion, "fw_version"},
        {BmcBoardInfoNode::eFwRevision, "fw_revision"},
        {BmcBoardInfoNode::eFwFlashId, "fw_flash_id"},
        {BmcBoardInfoNode::eIpmiVersion, "ipmi_version"},
    };

std::string BoardInfoDataTypeToStr(const BmcBoardInfoNode::BoardInfoData_e& kind)
{
    return istd::EnumMap<BmcBoardInfoNode::BoardInfoData_e>::items.ToString(kind);
}

namespace
{

// Being noreturn, it can end a branch of a function that must return a value, as in the text
// OnGet.
[[noreturn]] void ThrowUnsupported(BmcBoardInfoNode::BoardInfoData_e kind,
                                   const std::string& function)
{
    throw istd::Exception(
        "Unsupported type: " + BoardInfoDataTypeToStr(kind) + " in method " + function, true);
}

template <typename E> const std::string& NameOf(E value)
{
    return istd::EnumMap<E>::items.ToString(value);
}

} // namespace

// The base is built first, so the name comes from the parameter and not from m_kind, which is not
// set yet. A kind without a name throws at that point, before there is a node.
BmcBoardInfoNode::BmcBoardInfoNode(BoardInfoData_e kind, bmc::Board* board)
    : ireg::RegNode(BoardInfoDataTypeToStr(kind), mci::c_flagReadable), m_board(board), m_kind(kind)
{
}

BmcBoardInfoNode::~BmcBoardInfoNode() = default;

std::size_t BmcBoardInfoNode::OnGetSize(const std::string& /*relPath*/) const
{
    // Stays 1 even for the items OnGet leaves without a value on the operating-system board.
    return 1;
}

int BmcBoardInfoNode::OnGetValueType(const std::string& /*relPath*/) const
{
    // Without a default, a compiler can warn when a new kind is missing here.
    switch (m_kind)
    {
    case eDevice:
    case eType:
    case eFirmwareType:
    case eStatus:
    case ePowerStatus:
    case eRedLight:
        return mci::c_typeText;
    case eFpgaRevision:
    case eFwVersion:
    case eFwRevision:
    case eFwFlashId:
    case eIpmiVersion:
        return mci::c_typeInt;
    }
    // Reached only by a value outside the enumeration, as every enumerator returns above.
    return mci::c_typeNone;
}

std::size_t BmcBoardInfoNode::OnGet(std::string* value, std::size_t /*index*/,
                                    std::size_t /*count*/) const
{
    const bmc::BoardType_e type = m_board->GetType();
    // The operating-system board has no firmware or status data to ask for.
    const bool isOsBoard = type == bmc::eOsBoard;
    switch (m_kind)
    {
    case eDevice:
        *value = m_board->GetDevicePrefix();
        return 1;
    case eType:
        *value = NameOf(type);
        return 1;
    case eFirmwareType:
        if (isOsBoard)
        {
            // The count 0 tells the caller there is no value; the string is left as it was.
            return 0;
        }
        *value = NameOf(m_board->GetFirmwareType());
        return 1;
    case eStatus:
        if (isOsBoard)
        {
            return 0;
        }
        *value = NameOf(m_board->GetStatus());
        return 1;
    case ePowerStatus:
        if (isOsBoard)
        {
            return 0;
        }
        *value = NameOf(m_board->GetPowerStatus());
        return 1;
    case eRedLight:
        if (isOsBoard)
        {
            return 0;
        }
        *value = NameOf(m_board->GetRedLighStatus());
        return 1;
    default:
        // The numeric kinds land here when read as text.
        ThrowUnsupported(m_kind, istd::ThisFncName());
    }
}

std::size_t BmcBoardInfoNode::OnGet(int* value, std::size_t /*index*/, std::size_t /*count*/) const
{
    const bool isOsBoard = m_board->GetType() == bmc::eOsBoard;
    // Stays empty for a kind that is not a number and for a number the board does not report, so
    // one check after the switch handles both.
    std::optional<int> reported;
    switch (m_kind)
    {
    // For the operating-system board the getter is not called at all; the read still succeeds,
    // with 0.
    case eFpgaRevision:
        *value = isOsBoard ? 0 : m_board->GetFpgaRevision();
        return 1;
    case eFwRevision:
        *value = isOsBoard ? 0 : m_board->GetFwRevision();
        return 1;
    case eIpmiVersion:
        *value = isOsBoard ? 0 : m_board->GetIpmiVersion();
        return 1;
    // Not every board reports these two; those that do not keep failing as they always did.
    case eFwVersion:
        // Asked whatever the board type: unlike the three items above, there is no substitute 0
        // for the operating-system board.
        reported = m_board->GetFwVersion();
        break;
    case eFwFlashId:
        reported = m_board->GetFwFlashId();
        break;
    default:
        break;
    }
    if (!reported)
    {
        // Reading the status item as an int, for example, gives "Unsupported type: status in
        // method " and the function's name.
        ThrowUnsupported(m_kind, istd::ThisFncName());
    }
    *value = *reported;
    return 1;
}
