// Fuzzes the parser of the SDR's full sensor records and the conversion each record sets up.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/bmc/ipmi/sensor_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto record = bmc::ipmi::ParseFullSensorRecord(data, size);
    if (!record)
    {
        return 0;
    }
    if (record->bytes.size() > size)
    {
        std::abort(); // a record that claims more than it was given
    }
    for (unsigned raw = 0; raw <= 0xff; ++raw)
    {
        const auto value = record->conversion.Decode(static_cast<std::uint8_t>(raw));
        if (value && !std::isfinite(*value))
        {
            std::abort(); // Decode promises finite values or none
        }
    }
    return 0;
}
