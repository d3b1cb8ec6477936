// What a reading's band says about the six thresholds, and the messages the monitor logs when a
// reading crosses one of them. The thresholds' names and labels come from bmc::c_thresholdKinds.
#pragma once

#include <string>

#include "platform/bmc/bmc.hpp"

namespace thresholds
{

// +1 above the upper non-critical limit, -1 below the lower one, 0 neither (the normal band,
// no reading).
int Side(int band);
inline bool IsOutsideBand(int band)
{
    return Side(band) != 0;
}

// VALUE as an output stream writes a double by default (six significant digits, "%g"), without
// the cost of a stream: the monitor formats every reading of the rack.
void AppendReading(std::string& out, double value);
std::string ReadingText(double value);

// One reading as the messages judge it: its value and band, the previous value and band when
// there was one (LAST null: none), and the limits both are judged against.
struct Crossing
{
    double value;
    int band;
    const double* last;
    int lastBand;
    const bmc::SensorLimits& limits;
};

// A warning for a new crossing: limit by limit, the most severe first and upper before lower,
// the first one the reading is beyond and the previous reading was not; judged by the limits'
// values, not by bands, so thresholds out of order still give each crossing. Else an info
// message for a return into the band between the two non-critical limits (both known). BOARD
// names the board in the messages.
void LogCrossing(const std::string& board, const bmc::Sensor& sensor, const Crossing& crossing);

} // namespace thresholds
