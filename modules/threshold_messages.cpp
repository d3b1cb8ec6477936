// The threshold bands and the messages of their crossings.
#include "modules/threshold_messages.hpp"

#include <charconv>

#include "platform/istd/log.hpp"

namespace thresholds
{

int Side(int band)
{
    if (band >= bmc::c_bandAboveHighNonCritical && band <= bmc::c_bandAboveHighNonRecoverable)
    {
        return 1;
    }
    if (band >= bmc::c_bandBelowLowNonCritical && band <= bmc::c_bandBelowLowNonRecoverable)
    {
        return -1;
    }
    return 0;
}

const bmc::ThresholdKind* KindOfBand(int band)
{
    for (const bmc::ThresholdKind& kind : bmc::c_thresholdKinds)
    {
        if (kind.band == band)
        {
            return &kind;
        }
    }
    return nullptr;
}

void AppendReading(std::string& out, double value)
{
    char buffer[32];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

std::string ReadingText(double value)
{
    std::string text;
    AppendReading(text, value);
    return text;
}

void LogCrossing(const std::string& board, const bmc::Sensor& sensor, const Crossing& crossing)
{
    constexpr int c_crossingOrder[] = {
        bmc::c_bandAboveHighNonRecoverable, bmc::c_bandAboveHighCritical,
        bmc::c_bandAboveHighNonCritical,    bmc::c_bandBelowLowNonRecoverable,
        bmc::c_bandBelowLowCritical,        bmc::c_bandBelowLowNonCritical};
    for (const int band : c_crossingOrder)
    {
        const bmc::ThresholdKind& kind = *KindOfBand(band);
        const bmc::SensorReading& threshold = crossing.limits.*kind.limit;
        const bool upper = Side(band) > 0;
        const auto beyond = [&](double value)
        {
            return upper ? value > threshold.Converted() : value < threshold.Converted();
        };
        if (!threshold.IsValid() || !beyond(crossing.value) ||
            (crossing.last != nullptr && beyond(*crossing.last)))
        {
            continue;
        }
        istd::LogStateChange(
            istd::LogLevel_e::eWarning,
            std::string("Sensor value is ") + (upper ? "above " : "below ") + kind.label +
                " (id = " + board + "[" + std::to_string(sensor.GetSensorId()) +
                "]:" + sensor.GetSensorName() + "; value = " + ReadingText(crossing.value) + " " +
                sensor.GetSensorUnits() + "; " + kind.label + " = " +
                ReadingText(threshold.Converted()) + ")");
        return;
    }
    // Ends included; both limits must be known for a reading to be inside the band.
    if (crossing.last != nullptr && IsOutsideBand(crossing.lastBand) &&
        crossing.band == bmc::c_bandNormal && crossing.limits.lowNonCritical.IsValid() &&
        crossing.limits.highNonCritical.IsValid())
    {
        istd::LogStateChange(
            istd::LogLevel_e::eInfo,
            "Sensor value is is back to normal. (id = " + board + "[" +
                std::to_string(sensor.GetSensorId()) + "] - " + sensor.GetSensorName() +
                ";value = " + ReadingText(crossing.value) + " " + sensor.GetSensorUnits() + ")");
    }
}

} // namespace thresholds
