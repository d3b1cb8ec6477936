// Board information leaves: each item from its own getter, in its own type; the operating-system
// board's missing data; the optional firmware version and flash id.
#include "registry/bmc_board_info_node.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/registry/fake_bmc.hpp"

namespace
{

using Kind = BmcBoardInfoNode::BoardInfoData_e;
using registry_test::FakeBoard;

// Expected texts come from the enum's own name table at run time, so the tests hold no copies of
// those names.
template <typename E> std::string NameOf(E value)
{
    return istd::EnumMap<E>::items.ToString(value);
}

// Reads NODE as T and expects the "Unsupported type: " refusal naming the leaf.
template <typename T> void ExpectUnsupported(const BmcBoardInfoNode& node)
{
    T value{};
    try
    {
        node.OnGet(&value, 0, 1);
        ADD_FAILURE() << node.GetName() << " gave a value in the wrong form";
    }
    catch (const istd::Exception& e)
    {
        const std::string what = e.what();
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the message begins with this text.
        EXPECT_EQ(what.rfind("Unsupported type: " + node.GetName() + " in method ", 0), 0U) << what;
        EXPECT_NE(what.find("BmcBoardInfoNode::OnGet("), std::string::npos) << what;
    }
    // A refused read must leave the output as it was initialised above.
    EXPECT_EQ(value, T{});
}

// The check on the count is EXPECT because GoogleTest's ASSERT macros work only in functions
// returning void. After a failed check the caller still gets a string to compare.
std::string ReadText(const BmcBoardInfoNode& node)
{
    std::string value;
    EXPECT_EQ(node.OnGet(&value, 0, 1), 1U) << node.GetName();
    return value;
}

int ReadInt(const BmcBoardInfoNode& node)
{
    // Starting at -1 exposes a leaf that reports one value but writes nothing. With 0 it would
    // pass for the zero that the operating-system board's leaves are expected to give.
    int value = -1;
    EXPECT_EQ(node.OnGet(&value, 0, 1), 1U) << node.GetName();
    return value;
}

struct InfoLeafRow
{
    Kind kind;
    const char* name;
    // In this table 8 marks the leaves read as std::string and 2 those read as int. The
    // parameterised test picks the form to be refused from this number.
    int valueType;
};

void PrintTo(const InfoLeafRow& row, std::ostream* out)
{
    *out << row.name;
}

// The name column also supplies the test names, so each entry must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
const InfoLeafRow c_infoLeafRows[] = {
    {BmcBoardInfoNode::eDevice, "device", 8},
    {BmcBoardInfoNode::eType, "type", 8},
    {BmcBoardInfoNode::eFirmwareType, "firmware_type", 8},
    {BmcBoardInfoNode::eStatus, "status", 8},
    {BmcBoardInfoNode::ePowerStatus, "power_status", 8},
    {BmcBoardInfoNode::eFpgaRevision, "fpga_revision", 2},
    {BmcBoardInfoNode::eRedLight, "red_light", 8},
    {BmcBoardInfoNode::eFwVersion, "fw_version", 2},
    {BmcBoardInfoNode::eFwRevision, "fw_revision", 2},
    {BmcBoardInfoNode::eFwFlashId, "fw_flash_id", 2},
    {BmcBoardInfoNode::eIpmiVersion, "ipmi_version", 2},
};

class BoardInfoLeaf : public testing::TestWithParam<InfoLeafRow>
{
};

TEST_P(BoardInfoLeaf, HasItsNameTypeAndRefusesTheOtherForm)
{
    const InfoLeafRow& row = GetParam();
    // The node is given the address of the board, so the board is declared first and outlives it.
    FakeBoard board("proc", "1", bmc::eProcessingBoard);
    const BmcBoardInfoNode node(row.kind, &board);

    EXPECT_EQ(node.GetName(), row.name);
    EXPECT_EQ(node.GetFlags(), 2U);
    EXPECT_EQ(node.OnGetSize(""), 1U);
    EXPECT_EQ(node.OnGetValueType(""), row.valueType);
    // Only the wrong form is tried here. The right one is read in the tests below, since
    // fw_version and fw_flash_id refuse even an int until the board reports them.
    if (row.valueType == 8)
    {
        ExpectUnsupported<int>(node);
    }
    else
    {
        ExpectUnsupported<std::string>(node);
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, BoardInfoLeaf, testing::ValuesIn(c_infoLeafRows),
                         [](const testing::TestParamInfo<InfoLeafRow>& param)
                         { return std::string(param.param.name); });

TEST(BmcBoardInfoNode, ReadsEachItemFromItsGetter)
{
    FakeBoard board("proc", "1", bmc::eProcessingBoard);
    board.devicePrefix = "PRC7";
    board.firmware = bmc::eRecoveryFirmware;
    board.status = bmc::eStatusFault;
    board.power = bmc::ePowerStandby;
    board.redLed = bmc::eRedLedBlinking;
    // The three numbers differ from one another, so a leaf wired to the wrong getter shows up.
    board.fpgaRevision = 17;
    board.fwRevision = 23;
    board.ipmiVersion = 2;
    // Each call builds a fresh node that lives until the end of the full expression, long enough
    // for the read that uses it.
    auto leaf = [&](Kind kind)
    {
        return BmcBoardInfoNode(kind, &board);
    };

    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eDevice)), "PRC7");
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eType)), NameOf(bmc::eProcessingBoard));
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eFirmwareType)), NameOf(bmc::eRecoveryFirmware));
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eStatus)), NameOf(bmc::eStatusFault));
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::ePowerStatus)), NameOf(bmc::ePowerStandby));
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eRedLight)), NameOf(bmc::eRedLedBlinking));
    EXPECT_EQ(ReadInt(leaf(BmcBoardInfoNode::eFpgaRevision)), 17);
    EXPECT_EQ(ReadInt(leaf(BmcBoardInfoNode::eFwRevision)), 23);
    EXPECT_EQ(ReadInt(leaf(BmcBoardInfoNode::eIpmiVersion)), 2);
}

TEST(BmcBoardInfoNode, OsBoardHasNoFirmwareOrStatusData)
{
    // The getters throw: the leaves must answer without asking for those items.
    FakeBoard board("os", "0", bmc::eOsBoard);
    board.devicePrefix = "CTRL";
    board.itemsThrow = true;
    auto leaf = [&](Kind kind)
    {
        return BmcBoardInfoNode(kind, &board);
    };

    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eDevice)), "CTRL");
    EXPECT_EQ(ReadText(leaf(BmcBoardInfoNode::eType)), NameOf(bmc::eOsBoard));
    // With no data the number leaves still report one value, and that value is 0. The text leaves
    // in the next loop report a count of 0 instead.
    for (const Kind kind : {BmcBoardInfoNode::eFpgaRevision, BmcBoardInfoNode::eFwRevision,
                            BmcBoardInfoNode::eIpmiVersion})
    {
        EXPECT_EQ(ReadInt(leaf(kind)), 0) << BoardInfoDataTypeToStr(kind);
    }
    for (const Kind kind : {BmcBoardInfoNode::eFirmwareType, BmcBoardInfoNode::eStatus,
                            BmcBoardInfoNode::ePowerStatus, BmcBoardInfoNode::eRedLight})
    {
        // A non-empty start value tells an output left alone from one overwritten with an empty
        // string.
        std::string value = "untouched";
        EXPECT_EQ(leaf(kind).OnGet(&value, 0, 1), 0U) << BoardInfoDataTypeToStr(kind);
        EXPECT_EQ(value, "untouched");
    }
}

TEST(BmcBoardInfoNode, FirmwareVersionAndFlashIdOnlyWhenTheBoardReportsThem)
{
    FakeBoard board("proc", "1", bmc::eProcessingBoard);
    // Both nodes are built before the board has either item and are reused after it gets them, so
    // the item has to be looked up on each read, not at construction.
    const BmcBoardInfoNode version(BmcBoardInfoNode::eFwVersion, &board);
    const BmcBoardInfoNode flashId(BmcBoardInfoNode::eFwFlashId, &board);

    // int is the right form for these leaves, yet while the item is absent the read is refused
    // with the same message as a wrong type.
    ExpectUnsupported<int>(version);
    ExpectUnsupported<int>(flashId);

    board.fwVersion = 513;
    board.flashId = 0x1f;
    EXPECT_EQ(ReadInt(version), 513);
    EXPECT_EQ(ReadInt(flashId), 0x1f);
}

TEST(BmcBoardInfoNode, ValueWithoutANameIsAnInvalidValue)
{
    FakeBoard board("proc", "1", bmc::eProcessingBoard);
    // The cast makes an enum value that has no entry in the name table, so turning it into text
    // has to fail.
    board.firmware = static_cast<bmc::FirmwareType_e>(77);
    board.status = static_cast<bmc::BoardStatus_e>(77);
    board.power = static_cast<bmc::BoardPowerStatus_e>(77);
    board.redLed = static_cast<bmc::RedLedStatus_e>(77);
    // The board type is a constructor argument, so the unnamed type needs a second board.
    FakeBoard unknownType("proc", "2", static_cast<bmc::BoardType_e>(77));

    const BmcBoardInfoNode leaves[] = {
        {BmcBoardInfoNode::eFirmwareType, &board}, {BmcBoardInfoNode::eStatus, &board},
        {BmcBoardInfoNode::ePowerStatus, &board},  {BmcBoardInfoNode::eRedLight, &board},
        {BmcBoardInfoNode::eType, &unknownType},
    };
    for (const BmcBoardInfoNode& node : leaves)
    {
        std::string value;
        try
        {
            node.OnGet(&value, 0, 1);
            ADD_FAILURE() << node.GetName() << " read an unnamed value";
        }
        catch (const istd::Exception& e)
        {
            // The whole message must match, and it does not name the leaf, so the leaf's name is
            // added to the failure output.
            EXPECT_STREQ(e.what(), "invalid value") << node.GetName();
        }
    }
}

} // namespace
