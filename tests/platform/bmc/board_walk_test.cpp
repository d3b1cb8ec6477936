// The shared board and sensor walk: which handler reports a failure, and that the walk goes on.
#include "platform/bmc/board_walk.hpp"

#include <functional>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

using istd::LogLevel_e;

// Walks over boards and sensors with a failure put into the look-up, the board visitor or the
// sensor visitor, and checks what was still visited and which errors were logged. A walk test
// installs a pool made from rack text, and ForEachBoard or ForEachSelectedSensor then finds its
// boards through that process-wide pool until the fixture's destructor takes it out. The tests run
// once per row of c_raiseCases, whose raise is the failure and whose tail ends the expected log
// line.
constexpr const char* c_rack = R"(
  <board address="proc:1" name="p1" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="50" hnr="90"/>
    <sensor id="2" name="t2" type="TEMPERATURE" nominal="50" hnr="90"/>
  </board>
  <board address="proc:2" name="p2" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="50" hnr="90"/>
  </board>
  <board address="proc:3" name="p3" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="50" hnr="90"/>
  </board>
)";

const bmc::Uri c_p1("proc", "1");
const bmc::Uri c_p2("proc", "2");
const bmc::Uri c_p3("proc", "3");

// A pool over the simulated one whose look-up of one board runs RAISE; the rest is the
// simulated pool's.
class ThrowingLookupPool : public bmc::BoardPool
{
public:
    // Takes ownership of the simulated pool, which goes on serving the look-ups that do not fail.
    ThrowingLookupPool(std::unique_ptr<bmc::BoardPool> inner, bmc::Uri failing,
                       std::function<void()> raise)
        : m_inner(std::move(inner)), m_failing(std::move(failing)), m_raise(std::move(raise))
    {
    }
    std::vector<bmc::Uri> GetAllLocalBoardUris() const override
    {
        return m_inner->GetAllLocalBoardUris();
    }
    bmc::Board* GetBoard(const bmc::Uri& uri) const override
    {
        if (uri == m_failing)
        {
            // The functions in c_raiseCases throw, so the failing board's look-up ends here. One
            // that returned would let the look-up go on as usual.
            m_raise();
        }
        return m_inner->GetBoard(uri);
    }

private:
    std::unique_ptr<bmc::BoardPool> m_inner;
    bmc::Uri m_failing;
    std::function<void()> m_raise;
};

struct RaiseCase
{
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void()> raise;
    const char* tail; // what DescribeException renders for it
};

// Covers a standard exception, the project's own one and a plain int, which carries no text and so
// gets the general wording.
const RaiseCase c_raiseCases[] = {
    {"StdException", [] { throw std::runtime_error("link down"); }, ". Exception: link down"},
    {"OwnException", [] { throw istd::Exception("no answer", true); }, ". Exception: no answer"},
    {"NotAnException", [] { throw 42; }, ". Unknown exception."},
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const RaiseCase& row, std::ostream* out)
{
    *out << row.name;
}

class BoardWalkRaiseTest : public ::testing::TestWithParam<RaiseCase>
{
protected:
    // Runs even after a failed ASSERT, so no throwing pool reaches the next test. The body runs
    // before m_log is destroyed, so the pool goes while the log is still being captured.
    ~BoardWalkRaiseTest() override { bmc::BoardPool::Install(nullptr); }

    static void LoadRack(const std::string& boards)
    {
        bmc::BoardPool::Install(
            bmc::sim::SimPool::LoadText("<rack>" + boards + "</rack>", "test-rack"));
    }

    fakes::LogCapture m_log;
};

TEST_P(BoardWalkRaiseTest, DescribeExceptionRendersTheTail)
{
    std::exception_ptr error;
    try
    {
        GetParam().raise();
    }
    catch (...)
    {
        error = std::current_exception();
    }
    // Still null if raise returned without throwing, and then there is nothing to describe.
    ASSERT_TRUE(error);
    EXPECT_EQ(bmc::DescribeException(error), GetParam().tail);
}

// A look-up that throws is reported by the board handler; the boards after it are still
// visited, and a missing board keeps its own message.
TEST_P(BoardWalkRaiseTest, ThrowingLookupIsReportedAndTheWalkGoesOn)
{
    auto sim = bmc::sim::SimPool::LoadText(std::string("<rack>") + c_rack + "</rack>", "rack");
    // proc:3 is in the rack but cannot be reached, so its look-up gives no board instead of
    // throwing. That is a second kind of failure within the same walk.
    sim->SetReachable("p3", false);
    bmc::BoardPool::Install(
        std::make_unique<ThrowingLookupPool>(std::move(sim), c_p2, GetParam().raise));

    std::vector<std::string> visited;
    // proc:1 stands both before and after the two failing boards. Its two visits show that the
    // walk reaches the end of the list and does not drop a repeated address.
    bmc::ForEachBoard({c_p1, c_p2, c_p3, c_p1}, [&](bmc::Board& board, const std::string& label)
                      { visited.push_back(label + "=" + board.GetUri().ToString()); });

    EXPECT_EQ(visited, (std::vector<std::string>{"proc_1=proc:1", "proc_1=proc:1"}));
    // Only the look-up that threw has a tail; the board that was not found has none.
    EXPECT_EQ(
        m_log.LogTexts(LogLevel_e::eError),
        (std::vector<std::string>{"Problem accessing board proc_2" + std::string(GetParam().tail),
                                  "Problem accessing board: proc_3"}));
}

// A sensor visitor that throws is reported with that sensor; the board's next sensors and the
// next boards are still visited.
TEST_P(BoardWalkRaiseTest, ThrowingSensorVisitIsReportedPerSensor)
{
    LoadRack(c_rack);
    // Sensor 9 is not in the rack and stands between two that are, so a missing sensor must not
    // end its board either. The map's order puts proc:1 before proc:2.
    const std::map<bmc::Uri, std::vector<bmc::SensorId>> sensors{{c_p1, {1, 9, 2}}, {c_p2, {1}}};

    std::vector<std::string> visited;
    bmc::ForEachSelectedSensor(sensors,
                               [&](const bmc::SensorAt& at)
                               {
                                   // Both parts of the condition are needed: proc_2 has a sensor 1
                                   // too, and that one must still be visited.
                                   if (at.label == "proc_1" && at.id == 1)
                                   {
                                       GetParam().raise();
                                   }
                                   EXPECT_EQ(at.sensor.GetSensorId(), at.id);
                                   visited.push_back(at.label + "/" + std::to_string(at.id));
                               });

    EXPECT_EQ(visited, (std::vector<std::string>{"proc_1/2", "proc_2/1"}));
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError),
              (std::vector<std::string>{"Problem accessing sensor id: 1 on board proc_1" +
                                            std::string(GetParam().tail),
                                        "Problem accessing sensor id: 9 on board proc_1"}));
}

// A board visitor that throws outside any sensor is reported by the board handler.
TEST_P(BoardWalkRaiseTest, ThrowingBoardVisitIsReportedPerBoard)
{
    LoadRack(c_rack);
    std::vector<std::string> visited;
    bmc::ForEachBoard({c_p1, c_p2},
                      [&](bmc::Board&, const std::string& label)
                      {
                          if (label == "proc_1")
                          {
                              GetParam().raise();
                          }
                          visited.push_back(label);
                      });

    EXPECT_EQ(visited, (std::vector<std::string>{"proc_2"}));
    // The list holds exactly one line, so a failing board visit is not reported a second time
    // elsewhere.
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError),
              (std::vector<std::string>{"Problem accessing board proc_1" +
                                        std::string(GetParam().tail)}));
}

INSTANTIATE_TEST_SUITE_P(Raises, BoardWalkRaiseTest, ::testing::ValuesIn(c_raiseCases),
                         [](const ::testing::TestParamInfo<RaiseCase>& row)
                         { return std::string(row.param.name); });

} // namespace
