// Builds the "boards" subtree and the fans node.
#include "registry/board_tree.hpp"

#include <array>
#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/ireg/reg_node.hpp"
#include "platform/mci/factory.hpp"
#include "registry/bmc_board_info_node.hpp"
#include "registry/bmc_sensor_node.hpp"
#include "registry/fans_node.hpp"
#include "registry/tree_paths.hpp"

namespace
{

// The order in which clients see the items; it is not the order of the kinds.
constexpr std::array c_boardInfoOrder{
    BmcBoardInfoNode::eDevice,       BmcBoardInfoNode::eType,
    BmcBoardInfoNode::eFirmwareType, BmcBoardInfoNode::eStatus,
    BmcBoardInfoNode::ePowerStatus,  BmcBoardInfoNode::eRedLight,
    BmcBoardInfoNode::eFpgaRevision, BmcBoardInfoNode::eFwVersion,
    BmcBoardInfoNode::eFwRevision,   BmcBoardInfoNode::eFwFlashId,
    BmcBoardInfoNode::eIpmiVersion,
};

constexpr std::array c_sensorOrder{
    BmcSensorNode::eValue,
    BmcSensorNode::eName,
    BmcSensorNode::eHighNonCritical,
    BmcSensorNode::eHighCritical,
    BmcSensorNode::eHighNonRecoverable,
    BmcSensorNode::eLowNonCritical,
    BmcSensorNode::eLowCritical,
    BmcSensorNode::eLowNonRecoverable,
    BmcSensorNode::eNominal,
    BmcSensorNode::eType,
    BmcSensorNode::eUnits,
};

std::shared_ptr<mci::TreeNode> CreateContainer(const std::string& name)
{
    return mci::factory::Create<ireg::RegNode, mci::LocalNodeStructure>(name, 0U);
}

std::shared_ptr<mci::TreeNode> BuildBoardNode(bmc::Board* board)
{
    auto boardNode = CreateContainer(board->GetShortName());

    auto info = CreateContainer("board_info");
    info->ReserveChildren(c_boardInfoOrder.size());
    for (const auto kind : c_boardInfoOrder)
    {
        info->Attach(mci::factory::Create<BmcBoardInfoNode, mci::LocalNodeStructure>(kind, board));
    }
    boardNode->Add(info);

    auto sensors = CreateContainer(std::string(tree_paths::c_sensors));
    const std::vector<bmc::SensorId> ids = board->GetSensorsIds();
    sensors->ReserveChildren(ids.size());
    for (const bmc::SensorId id : ids)
    {
        bmc::Sensor* sensor = board->GetSensor(id);
        // A listed sensor the board does not give has nothing to read; the monitor reports it.
        if (sensor == nullptr)
        {
            continue;
        }
        auto sensorNode = CreateContainer(tree_paths::SensorNodeName(id));
        sensorNode->ReserveChildren(c_sensorOrder.size());
        // Eleven leaves per sensor on racks of thousands: made in one allocation.
        for (auto& leaf : mci::factory::CreatePack<BmcSensorNode, c_sensorOrder.size()>(
                 [sensor](std::size_t i) { return BmcSensorNode(c_sensorOrder[i], sensor); }))
        {
            sensorNode->Attach(std::move(leaf));
        }
        sensors->Add(sensorNode);
    }
    boardNode->Add(sensors);
    return boardNode;
}

} // namespace

std::shared_ptr<mci::TreeNode> BuildBoardsNode()
{
    auto boards = CreateContainer(std::string(tree_paths::c_boards));
    // Added only once complete, so a failing board leaves no half-built subtree.
    bmc::ForEachBoard(bmc::BoardPool::Instance().GetAllLocalBoardUris(),
                      [&boards](bmc::Board& board, const std::string&)
                      { boards->Add(BuildBoardNode(&board)); });
    return boards;
}

std::vector<std::string> AddJoinedBoards(mci::TreeNode& boards)
{
    std::vector<std::string> added;
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        // Absent boards are the common case here and were reported at the start: no message.
        try
        {
            bmc::Board* board = pool.GetBoard(uri);
            if (board == nullptr || boards.GetChild(board->GetShortName()))
            {
                continue;
            }
        }
        catch (...)
        {
            continue;
        }
        bmc::VisitBoard(uri,
                        [&](bmc::Board& board, const std::string&)
                        {
                            boards.AddToPublished(BuildBoardNode(&board));
                            added.push_back(board.GetShortName());
                        });
    }
    return added;
}

std::shared_ptr<mci::TreeNode> CreateFansNode()
{
    return mci::factory::Create<FansNode, mci::LocalNodeStructure>();
}
