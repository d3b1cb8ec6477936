// /healthz: each reason of a degraded daemon, and what makes it failing.
#include "daemon/health_report.hpp"

#include <gtest/gtest.h>

namespace
{

// Checks the status and the reasons that JudgeHealth derives from a set of inputs. Each row of the
// table names a case and carries a function that changes a fresh copy of the inputs from Healthy,
// so a row states only what differs from a daemon with nothing to report. The single test body
// applies that change and compares the verdict with the row's expectation. Because Healthy is the
// common base, altering it or Running shifts the meaning of the rows, some of which address a
// board or worker by its index.
WorkerStatus Running(const char* name)
{
    WorkerStatus status;
    status.name = name;
    status.state = "running";
    // The overdue rows depend on this period: with 10 s, a pass 50 s ago is still accepted and one
    // 50.4 s ago is reported, its age shown as 50 s.
    status.periodSeconds = 10;
    status.secondsSinceLastPass = 3;
    return status;
}

HealthInputs Healthy()
{
    HealthInputs inputs;
    inputs.boards = {{"icb", true, ""}, {"proc1", true, ""}};
    inputs.hasFansNode = true;
    // The order matters to the rows below: index 0 is the monitor and index 1 the temperature
    // control.
    inputs.workers = {Running("monitor"), Running("temperature_control")};
    return inputs;
}

struct HealthRow
{
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(HealthInputs&);
    const char* status;
    std::vector<std::string> reasons;
};

class Health : public ::testing::TestWithParam<HealthRow>
{
};

TEST_P(Health, GivesItsStatusAndReasons)
{
    HealthInputs inputs = Healthy();
    GetParam().change(inputs);
    const HealthVerdict verdict = JudgeHealth(inputs);
    EXPECT_EQ(verdict.status, GetParam().status);
    // Compares the whole list, so an extra reason, a missing one or another order fails the case.
    EXPECT_EQ(verdict.reasons, GetParam().reasons);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Health,
    ::testing::Values(
        HealthRow{"healthy", [](HealthInputs&) {}, "ok", {}},
        HealthRow{"board down",
                  [](HealthInputs& in) {
                      // The other board still answers, which keeps this case at degraded; failing
                      // needs every board down.
                      in.boards[1] = {"proc1", false, "timed out"};
                  },
                  "degraded",
                  {"board proc1 is down: timed out"}},
        HealthRow{"no fans node",
                  [](HealthInputs& in) { in.hasFansNode = false; },
                  "degraded",
                  {"no fans node: the fans are not controlled"}},
        HealthRow{"fans at full speed",
                  [](HealthInputs& in) { in.fullSpeedReason = "no temperature sensor reads"; },
                  "degraded",
                  {"fans at full speed: no temperature sensor reads"}},
        HealthRow{"fans held by a client",
                  [](HealthInputs& in) { in.fansHeld = true; },
                  "degraded",
                  {"fans held at a client's speed (Redfish fan control in Override): the "
                   "temperature table does not drive them"}},
        HealthRow{"last pass failed",
                  [](HealthInputs& in) { in.workers[1].lastPassFailed = true; },
                  "degraded",
                  {"worker temperature_control: its last pass failed"}},
        HealthRow{"overdue",
                  [](HealthInputs& in) { in.workers[0].secondsSinceLastPass = 50.4; },
                  "degraded",
                  {"worker monitor is overdue: no pass for 50 s (period 10 s)"}},
        HealthRow{"just within two periods and the grace",
                  [](HealthInputs& in) { in.workers[0].secondsSinceLastPass = 50; },
                  "ok",
                  {}},
        HealthRow{"stopped",
                  [](HealthInputs& in) { in.workers[0].state = "stopped"; },
                  "degraded",
                  {"worker monitor has stopped"}},
        HealthRow{"turned off by its setting",
                  [](HealthInputs& in)
                  {
                      in.workers[0].state = "stopped";
                      // The same stopped state without this flag is the row above, which is
                      // degraded. The flag alone turns it into no reason at all.
                      in.workers[0].disabled = true;
                  },
                  "ok",
                  {}},
        HealthRow{"every board down",
                  [](HealthInputs& in) {
                      // The general reason comes first, then one for each board. With no error
                      // text the reason ends after "is down", without a colon.
                      in.boards = {{"icb", false, ""}, {"proc_1", false, ""}};
                  },
                  "failing",
                  {"no board of the rack answers", "board icb is down", "board proc_1 is down"}},
        HealthRow{"no board seen yet", [](HealthInputs& in) { in.boards.clear(); }, "ok", {}},
        // Full speed is claimed only when the fans took the write.
        HealthRow{"fan writes refused at full speed",
                  [](HealthInputs& in)
                  {
                      // Both fields are set, yet only the write fault is expected among the
                      // reasons: it takes the place of the full speed claim.
                      in.fullSpeedReason = "a control pass failed";
                      in.fansWriteFault = "Fan left_front: FPGA write failed (6 of 6 fans)";
                  },
                  "degraded",
                  {"fans cannot be written: Fan left_front: FPGA write failed (6 of 6 fans)"}},
        HealthRow{"fan reads failing",
                  [](HealthInputs& in)
                  { in.fansReadFault = "Fan left_rear: FPGA read failed (1 of 6 fans)"; },
                  "degraded",
                  {"fan speeds cannot be read: Fan left_rear: FPGA read failed (1 of 6 fans)"}},
        // Lines lost before are no reason once the file is written again.
        HealthRow{"sensor log cannot be written",
                  [](HealthInputs& in)
                  {
                      // The first log has an error text and gives a reason, which leaves out the
                      // count of 29. The second has a count but no error, so it gives none.
                      in.sensorLogs = {{"proc_1", 29, "cannot be written: No space left on device"},
                                       {"proc_2", 3, ""}};
                  },
                  "degraded",
                  {"sensor log of proc_1 cannot be written: No space left on device"}}),
    [](const ::testing::TestParamInfo<HealthRow>& row)
    {
        // The case's description becomes its test name, so descriptions must remain distinct after
        // the replacement below.
        std::string name = row.param.what;
        for (char& c : name)
        {
            // GoogleTest takes only letters, digits and underscores in such names, so "board down"
            // becomes "board_down". The cast is needed because std::isalnum is undefined for
            // negative values, which a plain char can hold.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
