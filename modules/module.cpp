// The sensor modules' settings head, report and passes, and their selection of sensors.
#include "modules/module.hpp"

#include <sstream>

#include "modules/sensor_list_helper.hpp"
#include "platform/bmc/board_walk.hpp"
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
    // The pool's list is asked for at the time of the call, so boards that a reload added or
    // removed are reflected when URIS is null.
    bmc::ForEachBoard(uris != nullptr ? *uris : bmc::BoardPool::Instance().GetAllLocalBoardUris(),
                      [&](bmc::Board& board, const std::string& label)
                      {
                          for (bmc::SensorId id : board.GetSensorsIds())
                          {
                              if (keep(board, id, label))
                              {
                                  // The board's entry appears with its first accepted sensor, so a
                                  // board with none accepted gets no key. The key is a pointer to
                                  // the board object, good only while that object lives; Convert
                                  // turns it into the address for keeping.
                                  out[&board].insert(id);
                              }
                          }
                      });
}

} // namespace

// The reader gets a name of its own derived from the worker's thread name, such as "rd-monitor"
// for the monitor.
Module::Module(const WorkerTexts& texts)
    : WorkerModule(texts, Announce_e::eAtStart), m_reader(std::string("rd-") + texts.threadName)
{
}

Module::~Module() = default;

void Module::ReadAndActPerSensor(
    const UriSensorList& sensors,
    const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit)
{
    // The list elements are plain sensor ids here, so the id function hands them back unchanged; a
    // module with richer records calls the template itself, as Monitor does.
    ReadAndAct(
        sensors, [](bmc::SensorId id) { return id; },
        [this, &visit](const bmc::Uri& uri, const std::string& label,
                       const std::vector<bmc::SensorId>&, const BoardRead& read)
        { m_boardStates.VisitSensors(uri, label, read, visit); });
}

void Module::BeforeLoop(bool boardsMayJoin)
{
    // With boards still to come the loop goes on over an empty selection, because a joining board
    // may bring the first sensors.
    if (!HasSensors() && !boardsMayJoin)
    {
        m_worker.RequestStopFromWorker();
    }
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
                       // A missing sensor costs only itself: it is logged and refused, and the
                       // walk goes on with the next id. An exception here would end the walk of
                       // this board instead.
                       if (sensor == nullptr)
                       {
                           istd::LogError(bmc::SensorProblemText(id, label));
                           return false;
                       }
                       return sensor->GetSensorType() == bmc::eTemperatureSensor;
                   });
}

// The items are handed to the helper in the order of the configuration, each as one include or
// exclude step, and the helper's result is the selection. A null ELEMENT, or one without
// "sensors", gives the helper no step at all.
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
            // Without a "board" attribute the item is meant for "all"; without "boardType" the
            // type stays c_noBoardType.
            std::string board = "all";
            icfg::Attribute attribute;
            if (item->FindAttr("board", attribute))
            {
                board = attribute.GetValue();
            }
            // The try block surrounds a single item, so an unknown board type drops that item and
            // the following ones still count.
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
        // Skipped before the map is indexed, since out[] would create an entry without sensors and
        // an empty map could no longer stand for "no sensors".
        if (ids.empty())
        {
            continue;
        }
        std::vector<bmc::SensorId>& list = out[board->GetUri()];
        // Ids are appended with no look for duplicates: converting the same board into OUT twice
        // lists its sensors twice.
        list.insert(list.end(), ids.begin(), ids.end());
    }
}

std::shared_ptr<icfg::Element>
Module::DeserializeCommon(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                          WorkerThread& worker, int& frequencySeconds)
{
    std::shared_ptr<icfg::Element> element = worker.ReadCommonSettings(elements, frequencySeconds);
    // Stored even when null, so after a failed read Settings() does not go on giving the element
    // of an earlier one.
    m_settings = element;
    return element;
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
        // A board that is not in the pool keeps its line, with an empty type: the address followed
        // by "()".
        if (const bmc::Board* board = pool.GetBoard(uri))
        {
            typeName = istd::EnumMap<bmc::BoardType_e>::items.ToString(board->GetType());
        }
        text << c_indentNested << uri.ToString() << "  (" << typeName << ")\n";
        text << c_indentList;
        for (bmc::SensorId id : ids)
        {
            // The blank goes before each id, so ids 1 and 4 follow the indent as " 1 4".
            text << " " << id;
        }
        text << "\n";
    }
    return text.str();
}
