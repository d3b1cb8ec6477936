// What the daemon does to the hardware, and boards that stop or start answering: told to the
// event subscribers on the registry path of what was acted on (so a subscriber of
// boards/<board> gets that board's events) and counted for /metrics.
//
// Called by the worker that acted, on its thread, after the action. Never blocks on more than
// the notification hand-over, never throws: a failure to tell must not undo the action.
#pragma once

#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/mci/notification.hpp"

namespace action_events
{

// The action types as clients see them: the number is an event's "type", ActionName its
// "event"; both stay as they are once a client relies on them.
enum ActionType_e : int
{
    ePowerDown = 2,      // a board powered off; on the sensor that read above HNR, the reading
    eShutdown = 3,       // the ICB shut down; on the sensor that read above HNR, the reading
    eFansFullSpeed = 4,  // the fans went to full speed; on "fans", the reason text
    eFansControlled = 5, // the fans follow the table again; on "fans", the reason that ended
    eClockSet = 6,       // a board clock was set; on the board, controller - board in seconds
    eBoardDown = 7,      // a board stopped answering; on the board, why
    eBoardUp = 8,        // a board answers again; on the board, no value
    eProtection = 9,     // a damage protection decision; on the sensor, its record text
};
static_assert(static_cast<int>(ePowerDown) >= static_cast<int>(mci::enums::eFirstOwnType));

// The name of TYPE ("power_down", ...), static text.
const char* ActionName(ActionType_e type);

// power_down: BOARD was powered off (RESULT is PowerDown's, 0 when the BMC accepted it) because
// its sensor ID read READING. Told and counted only when accepted.
void BoardPoweredDown(const bmc::Board& board, bmc::SensorId id, double reading,
                      int result) noexcept;
// shutdown: the ICB was shut down (RESULT as above) because sensor ID of the OS board SOURCE
// read READING; told on that sensor's path, counted for the ICB.
void IcbShutDown(const bmc::Board& icb, const bmc::Board& source, bmc::SensorId id, double reading,
                 int result) noexcept;
// protection: damage protection decided on TARGETSHORTNAME (the board the command goes to)
// because sensor ID of SOURCE read above its limit; OUTCOME ("done", "refused", ...) and the
// record's TEXT. Told on the sensor's path whatever the outcome, and counted by outcome.
void ProtectionDecision(const bmc::Board& source, bmc::SensorId id,
                        const std::string& targetShortName, const char* outcome,
                        const std::string& text) noexcept;
// BOARD, which the damage protection had switched off, reads on again.
void BoardPoweredOnAgain(const bmc::Board& board) noexcept;
// clock_set: BOARD's clock was set; DIFFERENCESECONDS = controller - board before the set.
void ClockSet(const bmc::Board& board, double differenceSeconds) noexcept;
// Why the fans run at full speed, "" when the table drives them; called whenever the reason is
// decided. Tells fans_full_speed when a reason starts or changes, fans_controlled when it ends.
void FansFullSpeedReason(const std::string& reason) noexcept;
// board_down (WHY it is down) or board_up, for the board named SHORTNAME; called on a change.
void BoardState(const std::string& shortName, bool up, const std::string& why) noexcept;

// The last c_keptActions actions told (every event above), oldest first, so that a
// page opened after them shows them.
inline constexpr std::size_t c_keptActions = 50;
std::vector<mci::Notification> RecentActions();

// The counters, made with a zero sample for each of SHORTNAMES (every board the pool names,
// also one that does not answer yet), so a first action shows as an increase. Every counter
// with a board label follows the rule: made here, or by a call of the same kind at start.
void RegisterBoards(const std::vector<std::string>& shortNames) noexcept;

} // namespace action_events
