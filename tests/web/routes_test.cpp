/*
 * Checks web::AnswerHistory by direct calls, on a small registry tree and a history that holds a
 * single sample. Each row gives a method and a path parameter and expects a status, and the
 * successful ones an exact body. The tree decides whether a path exists and the history whether it
 * has samples, so an existing node without samples gives an empty list and not a 404.
 */
#include "web/routes.hpp"

#include <gtest/gtest.h>

#include "modules/reading_history.hpp"
#include "platform/ireg/reg_node.hpp"

namespace
{

struct HistoryCase
{
    const char* name;
    const char* method;
    const char* path; // null: no path parameter
    int status;
    const char* body; // null: not checked
};

class HistoryRoute : public testing::TestWithParam<HistoryCase>
{
protected:
    HistoryRoute() : m_root(std::make_shared<ireg::RegNode>("", 0))
    {
        // Add returns the node it was given, so each call goes one level deeper, down to
        // boards/proc1/sensors/ID_1/value.
        m_root->Add(std::make_shared<ireg::RegNode>("boards", 0))
            ->Add(std::make_shared<ireg::RegNode>("proc1", 0))
            ->Add(std::make_shared<ireg::RegNode>("sensors", 0))
            ->Add(std::make_shared<ireg::RegNode>("ID_1", 0))
            ->Add(std::make_shared<ireg::RegNode>("value", 2));
        m_history.SetCapacity(4);
        // The sample is recorded under the sensor, not its value leaf; the ValueLeaf row must find
        // it all the same. The time of 1000 s is the 1000 in the expected bodies.
        m_history.Record("boards/proc1/sensors/ID_1", 41.5,
                         std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    }

    std::shared_ptr<mci::TreeNode> m_root;
    ReadingHistory m_history;
};

} // namespace

TEST_P(HistoryRoute, AnswersTheSeriesOfARegistryPath)
{
    server::RouteRequest request;
    request.method = GetParam().method;
    request.path = "/api/v1/history";
    // NoPath leaves the parameter out, while EmptyPath sends a lone slash; both must give 400.
    if (GetParam().path != nullptr)
    {
        request.query["path"] = GetParam().path;
    }
    const server::RouteResponse response = web::AnswerHistory(request, *m_root, m_history);
    EXPECT_EQ(response.status, GetParam().status);
    // Errors are JSON as well, so this holds for every row.
    EXPECT_EQ(response.contentType, "application/json");
    if (GetParam().body != nullptr)
    {
        EXPECT_EQ(response.body, GetParam().body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRoute,
    testing::Values(
        HistoryCase{"Sensor", "GET", "boards/proc1/sensors/ID_1", 200, "[[1000,41.5]]\n"},
        HistoryCase{"SlashesAround", "GET", "/boards/proc1/sensors/ID_1/", 200, "[[1000,41.5]]\n"},
        HistoryCase{"ValueLeaf", "GET", "boards/proc1/sensors/ID_1/value", 200, "[[1000,41.5]]\n"},
        HistoryCase{"NodeWithoutSamples", "GET", "boards/proc1", 200, "[]\n"},
        HistoryCase{"NoSuchNode", "GET", "boards/proc2/sensors/ID_1", 404, nullptr},
        HistoryCase{"Traversal", "GET", "boards/proc1/../proc1/sensors/ID_1", 404, nullptr},
        HistoryCase{"NoPath", "GET", nullptr, 400, nullptr},
        HistoryCase{"EmptyPath", "GET", "/", 400, nullptr},
        HistoryCase{"Put", "PUT", "boards/proc1/sensors/ID_1", 405, nullptr}),
    [](const testing::TestParamInfo<HistoryCase>& row) { return row.param.name; });
