// The shared worker body, settings head and report of the sensor modules, and their selection.
#include "modules/module.hpp"

#include <sstream>

#include "modules/joined_boards.hpp"
#include "modules/sensor_list_helper.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/element.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"

namespace
{

// Adds the sensors of every local board (of URIS when given) that KEEP accepts. A failing board
// is reported and keeps what it had already given; its remaining sensors are skipped.
template <typename Keep>
void CollectSensors(SensorSelection& out, const std::vector<bmc::Uri>* uris, Keep keep)
{
    bmc::ForEachBoard(uris != nullptr ? *uris : bmc::BoardPool::Instance().GetAllLocalBoardUris(),
                      [&](bmc::Board& board, const std::string& label)
                      {
                          for (bmc::SensorId id : board.GetSensorsIds())
                          {
                              if (keep(board, id, label))
                              {
                                  out[&board].insert(id);
                              }
                          }
                      });
}

} // namespace

Module::Module(const WorkerTexts& texts)
    : m_worker(texts), m_reader(std::string("rd-") + texts.threadName)
{
}

Module::~Module() = default;

std::chrono::steady_clock::duration Module::PassDeadline() const
{
    return m_worker.ReadDeadline(WorkerThread::WaitPeriod(FrequencySeconds()));
}

void Module::ReadAndActPerSensor(
    const UriSensorList& sensors,
    const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit)
{
    const BoardReader::Reads reads = m_reader.ReadSelected(
        sensors, [](bmc::SensorId id) { return id; }, true, PassDeadline());
    m_boardStates.ForEachSensorRead(sensors, reads, visit);
}

void Module::GetAllSensors(SensorSelection& out, const std::vector<bmc::Uri>* uris)
{
    CollectSensors(out, uris,
                   [](const bmc::Board&, bmc::SensorId, const std::string&) { return true; });
}

void Module::GetTemperatureSensors(SensorSelection& out, const std::vector<bmc::Uri>* uris)
{
    CollectSensors(out, uris,
                   [](const bmc::Board& board, bmc::SensorId id, const std::string& label)
                   {
                       const bmc::Sensor* sensor = board.GetSensor(id);
                       if (sensor == nullptr)
                       {
                           istd::LogError(bmc::SensorProblemText(id, label));
                           return false;
                       }
                       return sensor->GetSensorType() == bmc::eTemperatureSensor;
                   });
}

SensorSelection Module::HandleSensorsList(const std::shared_ptr<icfg::Element>& element,
                                          const SensorSelection& available,
                                          const SensorSelection& defaults)
{
    SensorListHelper helper(available, defaults);
    std::shared_ptr<icfg::Element> sensors = element ? element->FindChild("sensors") : nullptr;
    if (sensors)
    {
        for (const std::shared_ptr<icfg::Element>& item : sensors->GetChildren())
        {
            const std::string name = item->GetName();
            if (name != "include" && name != "exclude")
            {
                continue;
            }
            const std::string list = item->GetValue();
            std::string board = "all";
            icfg::Attribute attribute;
            if (item->FindAttr("board", attribute))
            {
                board = attribute.GetValue();
            }
            try
            {
                bmc::BoardType_e type = c_noBoardType;
                icfg::Attribute typeAttribute;
                if (item->FindAttr("boardType", typeAttribute))
                {
                    type = ParseBoardType(typeAttribute.GetValue());
                }
                helper.AddToSensorList(board, type, list, name == "include");
            }
            catch (const std::exception& e)
            {
                istd::LogError(
                    std::string("Unknown board type used in the include/exclude list. ") +
                    e.what());
            }
        }
    }
    return helper.GetSensors();
}

UriSensorList Module::TemperatureSensorList()
{
    SensorSelection temperatures;
    GetTemperatureSensors(temperatures);
    UriSensorList list;
    Convert(temperatures, list);
    return list;
}

void Module::Convert(const SensorSelection& selection, UriSensorList& out)
{
    for (const auto& [board, ids] : selection)
    {
        if (ids.empty())
        {
            continue;
        }
        std::vector<bmc::SensorId>& list = out[board->GetUri()];
        list.insert(list.end(), ids.begin(), ids.end());
    }
}

void Module::RunWorker(WorkerThread& worker)
{
    const WorkerTexts& texts = worker.Texts();
    worker.RunOuterGuarded(
        [&]
        {
            istd::LogInfo(texts.start);
            m_poolGeneration = bmc::BoardPool::Instance().Generation();
            // Before the read: a reload meanwhile is taken by the first pass.
            m_configGeneration = iapp::TalvorApplication::Instance().ConfigGeneration();
            // A rack that powers up after the daemon gives no sensors at first; asked with the
            // generation, so a board that answers meanwhile is taken in by the first pass.
            const bool boardsMayJoin = SomeBoardMayJoin();
            if (!iapp::TalvorApplication::Instance().GetConfig().Read(*this))
            {
                istd::LogInfo(texts.defaultsUsed);
                UseDefaultSettings();
            }
            AfterSettings();
            LogProperties();
            if (!HasSensors() && !boardsMayJoin)
            {
                worker.RequestStopFromWorker();
            }
            worker.RunLoop(WorkerThread::WaitPeriod(FrequencySeconds()),
                           [this, &worker]
                           {
                               TakeNewSettings(worker);
                               if (worker.IsStopped())
                               {
                                   return; // disabled by the reload
                               }
                               TakeInJoinedBoards();
                               Pass();
                           });
        });
    try
    {
        istd::LogInfo(texts.stop);
    }
    catch (...)
    {
        // The thread ends either way.
    }
}

std::shared_ptr<icfg::Element>
Module::DeserializeCommon(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                          WorkerThread& worker, int& frequencySeconds)
{
    std::shared_ptr<icfg::Element> element = worker.ReadCommonSettings(elements, frequencySeconds);
    m_settings = element;
    return element;
}

void Module::TakeNewSettings(WorkerThread& worker)
{
    const iapp::TalvorApplication& app = iapp::TalvorApplication::Instance();
    const std::uint64_t generation = app.ConfigGeneration();
    if (generation == m_configGeneration)
    {
        return;
    }
    m_configGeneration = generation;
    const SettingsSummary before = Summary();
    ResetSettings();
    if (!app.GetConfig().Read(*this))
    {
        istd::LogInfo(worker.Texts().defaultsUsed);
        UseDefaultSettings();
    }
    AfterReload();
    worker.SetPeriod(WorkerThread::WaitPeriod(FrequencySeconds()));
    std::string title = worker.Texts().reportTitle;
    if (!title.empty() && title.back() == ':')
    {
        title.pop_back();
    }
    LogSettingChanges(title, before, Summary());
}

SettingsSummary Module::SummaryHead(const WorkerThread& worker, int frequencySeconds)
{
    return {{"enabled", PlainValue(worker.IsStopped() ? "false" : "true")},
            {"frequency", PlainValue(std::to_string(frequencySeconds) + " seconds")}};
}

void Module::TakeInJoinedBoards()
{
    const std::vector<bmc::Uri> joined =
        JoinedBoards(m_poolGeneration, [this](const bmc::Uri& uri) { return IsListed(uri); });
    if (!joined.empty())
    {
        TakeIn(joined);
    }
}

std::string Module::ReportHead(const WorkerThread& worker, int frequencySeconds)
{
    return worker.ReportHead(frequencySeconds);
}

std::string Module::ReportSensorBlock(const UriSensorList& sensors, const std::string& heading)
{
    std::ostringstream text;
    text << c_indent << heading << "\n";
    if (sensors.empty())
    {
        text << c_indentNested << "No sensors found!\n";
        return text.str();
    }
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const auto& [uri, ids] : sensors)
    {
        std::string typeName;
        if (const bmc::Board* board = pool.GetBoard(uri))
        {
            typeName = istd::EnumMap<bmc::BoardType_e>::items.ToString(board->GetType());
        }
        text << c_indentNested << uri.ToString() << "  (" << typeName << ")\n";
        text << c_indentList;
        for (bmc::SensorId id : ids)
        {
            text << " " << id;
        }
        text << "\n";
    }
    return text.str();
}
