// Fuzzes the configuration reader and each worker's settings: the XML, the strict reader, the
// sensor lists against a small rack, the fan table check, and every settings report.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "modules/damage_protection.hpp"
#include "modules/monitor.hpp"
#include "modules/temperature_control.hpp"
#include "modules/time_sync.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"

namespace
{

const char* const c_rack = R"(<rack>
  <board address="icb:0" type="44" name="icb">
    <fan reference="0x40" count="297"/>
    <sensor id="1" name="Inlet" type="TEMPERATURE" nominal="30" hnc="70" hc="80" hnr="90"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1">
    <sensor id="1" name="Die" type="TEMPERATURE" nominal="40" hnc="60" hc="70" hnr="80"/>
    <sensor id="2" name="12V" type="VOLTAGE" nominal="12" lnc="11" hnc="13"/>
  </board>
  <board address="os:0" type="243" name="os">
    <sensor id="3" name="CPU" type="TEMPERATURE" nominal="45" hnc="75"/>
  </board>
</rack>)";

template <typename Worker>
void ReadSettings(Worker& worker, const icfg::Configuration& configuration)
{
    worker.Deserialize(configuration.FindElements(worker.GetClassName()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    istd::Log::m_enabled = false;
    bmc::BoardPool::Install(bmc::sim::SimPool::LoadText(c_rack, "fuzz-rack.xml"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<icfg::Configuration> configuration;
    try
    {
        configuration = std::make_unique<icfg::Configuration>(icfg::Configuration::FromText(
            std::string(reinterpret_cast<const char*>(data), size), "fuzz.xml"));
    }
    catch (const std::exception&)
    {
        return 0; // refused with FILE:LINE: what an ill-formed file must get
    }
    try
    {
        const auto monitor = Monitor::CreateUnstarted();
        ReadSettings(*monitor, *configuration);
        monitor->LogProperties();

        const auto protection = DamageProtection::CreateUnstarted();
        ReadSettings(*protection, *configuration);
        protection->LogProperties();

        const auto control = TemperatureControl::CreateUnstarted(nullptr);
        ReadSettings(*control, *configuration);
        control->AfterSettings();
        control->LogProperties();

        const auto sync = TimeSync::CreateUnstarted();
        ReadSettings(*sync, *configuration);
        sync->LogProperties();
    }
    catch (const std::exception&)
    {
        // Settings errors are exceptions the worker's frame logs; only a crash is a fault.
    }
    return 0;
}
