// The threshold bands and the messages of their crossings.
#include "modules/threshold_messages.hpp"

#include <charconv>

#include "platform/istd/log.hpp"

namespace thresholds
{

// Sorts bands into above, below or neither, formats readings, and turns one reading into at most
// one log message. LogCrossing first looks for a limit newly passed, and considers a return to
// normal only when it finds none. Bands count only for that second message; the first compares
// values with limits.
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

void AppendReading(std::string& out, double value)
{
    char buffer[32];
    // Six significant digits give at most some 13 characters, as in -1.23457e-308, so the buffer
    // cannot run out. No terminator is written; result.ptr marks the end.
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
    for (const int band : bmc::c_bandsMostSevereFirst)
    {
        const bmc::ThresholdKind& kind = *bmc::ThresholdOfBand(band);
        const bmc::SensorReading& threshold = crossing.limits.*kind.limit;
        const bool upper = kind.IsUpper();
        const auto beyond = [&](double value)
        {
            return upper ? value > threshold.Converted() : value < threshold.Converted();
        };
        // Strict comparison: a reading equal to the limit is not beyond it. With no previous
        // value, a first reading already beyond a limit warns.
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
        // One warning per reading: with upper limits 80 and 90, a jump from 70 to 95 reports 90
        // only.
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
