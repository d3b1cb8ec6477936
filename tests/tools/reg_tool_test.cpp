// talvor-reg against an in-process server on 127.0.0.1.
#include "tools/reg_tool.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mci/node.hpp"
#include "platform/server/registry_server.hpp"
#include "tests/platform/server/test_tree.hpp"

namespace
{

struct Outcome
{
    // Starts at -1, which differs from the 0, 1 and 2 expected of the tool, so a run that never
    // finished cannot pass for a result.
    int status = -1;
    std::string out;
    std::string err;
};

class RegTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server::ServerOptions options;
        options.listen = {"127.0.0.1"};
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
        // number is known only after Bind(), and Run() gets it from BoundPort().
        options.port = 0;
        options.threads = 1;
        m_server = std::make_unique<server::RegistryServer>(m_tree.root, options);
        m_server->Bind();
        m_server->Start();
    }
    // One test stops the server itself to play an absent daemon, so Stop() is called a second time
    // here and must accept that.
    void TearDown() override { m_server->Stop(); }

    // Runs the tool in this process against the fixture's server, putting the port option ahead of
    // the given arguments. Output and errors are kept apart so that tests can check each stream.
    Outcome Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", std::to_string(m_server->BoundPort())});
        std::ostringstream out;
        std::ostringstream err;
        Outcome outcome;
        outcome.status = tools::RunRegTool(args, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // Declared before the server, which was given the tree's root, so that the server is destroyed
    // first. Tests also change this tree or read it directly to see what a command did.
    testtree::Tree m_tree;
    std::unique_ptr<server::RegistryServer> m_server;
};

TEST_F(RegTool, LsGetAndDumpPrintTheTree)
{
    Outcome ls = Run({"ls", "boards/cpu1/sensors/ID_1"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    // A leaf that cannot be read becomes an error text in its own row and the listing still exits
    // with 0. Asking for the same leaf with get exits with 1.
    EXPECT_EQ(ls.out, "value  = 41.5\nvalid  = 1\nbroken = <error: Problem accessing sensor id: 7 "
                      "on board cpu1>\nnan    = -\n");
    EXPECT_EQ(Run({"ls", "/boards/"}).out, "cpu1/\ncpu10/\n");

    Outcome get = Run({"get", "boards/cpu1/label"});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "CPU \"one\"\n");

    Outcome dump = Run({"dump", "boards/cpu10"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out, "cpu10\n  count = 3\n");
}

TEST_F(RegTool, LsShowsWhatASensorIsAndALeafItself)
{
    EXPECT_EQ(Run({"ls", "boards/cpu1/sensors"}).out, "ID_1/  value = 41.5\n");
    // Leaves are added to the tree while the server runs, and the next listing shows them. With a
    // name leaf present the line switches from the plain "value" label to the sensor's own name
    // and gains a state.
    m_tree.root->Find("boards/cpu1/sensors/ID_1")
        ->Add(std::make_shared<testtree::TextLeaf>("name", 2, "CPU temp"));
    m_tree.root->Find("boards/cpu1/sensors/ID_1")
        ->Add(std::make_shared<testtree::TextLeaf>("units", 2, "C"));
    EXPECT_EQ(Run({"ls", "boards/cpu1/sensors"}).out, "ID_1/  CPU temp = 41.5 C  normal\n");
    Outcome leaf = Run({"ls", "boards/cpu10/count"});
    EXPECT_EQ(leaf.status, 0);
    EXPECT_EQ(leaf.out, "count = 3\n");
}

TEST_F(RegTool, JsonFormsAreTheDaemonsNodes)
{
    const auto ls = nlohmann::json::parse(Run({"--json", "ls", "boards"}).out);
    ASSERT_TRUE(ls.is_array());
    EXPECT_EQ(ls[0]["name"], "cpu1");
    EXPECT_EQ(ls[1]["path"], "boards/cpu10");

    const auto get = nlohmann::json::parse(Run({"get", "--json", "boards/cpu10/count"}).out);
    EXPECT_EQ(get["value"], 3);
    EXPECT_EQ(get["type"], "int");
    Outcome broken = Run({"get", "--json", "boards/cpu1/sensors/ID_1/broken"});
    // In JSON form a failed read still prints the node, with its error, on standard output.
    // Scripts can parse it, but the exit status remains 1.
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(nlohmann::json::parse(broken.out).contains("error"));

    const auto dump = nlohmann::json::parse(Run({"dump", "--json", "boards"}).out);
    // The chain of first children runs from boards through cpu1, sensors and ID_1 to value.
    EXPECT_EQ(dump["children"][0]["children"][0]["children"][0]["children"][0]["value"], 41.5);
}

TEST_F(RegTool, VersionAndHelpNeedNoDaemon)
{
    std::ostringstream out;
    std::ostringstream err;
    // Called directly and not through Run(), so no port is passed. The size check below then
    // requires some version text after the program name.
    EXPECT_EQ(tools::RunRegTool({"--version"}, out, err), 0);
    EXPECT_EQ(out.str().rfind("talvor-reg ", 0), 0U) << out.str();
    EXPECT_GT(out.str().size(), std::string("talvor-reg \n").size());
}

TEST_F(RegTool, SetWritesNumbersAndText)
{
    EXPECT_EQ(Run({"set", "boards/cpu1/sensors/ID_1/value", "12.5"}).status, 0);
    EXPECT_EQ(m_tree.value->m_value, 12.5);
    EXPECT_EQ(Run({"set", "boards/cpu1/label", "rack 7 / slot 2"}).status, 0);
    EXPECT_EQ(m_tree.label->m_value, "rack 7 / slot 2");
    // 42 would also pass as a number; the option makes the tool send it as text, which is what the
    // label leaf holds.
    EXPECT_EQ(Run({"--text", "set", "boards/cpu1/label", "42"}).status, 0);
    EXPECT_EQ(m_tree.label->m_value, "42");
}

TEST_F(RegTool, RefusalsAndAbsentDaemonFailWithAMessage)
{
    struct Row
    {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 marks a command line the tool cannot use: an unknown or absent command, or missing
    // arguments. Status 1 marks a request that was understood but failed, including an unreadable
    // token file.
    const Row rows[] = {
        {{"get", "boards/cpu9"}, 1, "No such node: boards/cpu9"},
        {{"get", "boards/cpu1/sensors/ID_1/broken"}, 1, "Problem accessing sensor id: 7"},
        {{"set", "boards/cpu1/sensors/ID_1/value", "-3"}, 1, "negative values are refused"},
        {{"set", "boards/cpu1/sensors/ID_1/valid", "0"}, 1, "not writable"},
        {{"watch", "boards/cpu9"}, 1, "No such node"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\" (commands: ls, get, set, dump, watch)"},
        {{}, 2, "no command (commands: ls, get"},
        {{"set", "x"}, 2, "usage"},
        {{"get"}, 2, "usage"},
        {{"--token-file", "/nonexistent/token", "get", "boards"}, 1, "cannot read token file"},
    };
    for (const Row& row : rows)
    {
        Outcome outcome = Run(row.args);
        EXPECT_EQ(outcome.status, row.status) << outcome.err;
        EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    }
    // The refused -3 must not have reached the leaf, which still holds its starting value.
    EXPECT_EQ(m_tree.value->m_value, 41.5);

    // The port is noted before the stop, so that the last call goes to a port where this server no
    // longer listens.
    const unsigned short port = m_server->BoundPort();
    m_server->Stop();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(tools::RunRegTool({"--port", std::to_string(port), "get", "boards"}, out, err), 1);
    EXPECT_NE(err.str().find("cannot connect to 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << err.str();
}

TEST_F(RegTool, WatchPrintsNotificationsBelowThePath)
{
    Outcome outcome;
    std::atomic<bool> done{false};
    // The watch blocks until it has its one event, so it runs on its own thread. That thread fills
    // outcome before setting done, and the test reads outcome only after the join.
    std::thread watcher(
        [&]
        {
            outcome = Run({"watch", "boards/cpu1", "--count", "1"});
            done = true;
        });
    mci::Node root(m_tree.root, mci::c_noRelPath);
    // Emit until the watcher has subscribed and taken one; bounded in time.
    for (int i = 0; i < 500 && !done; ++i)
    {
        // Sent first in each round and must not be printed: boards/cpu1 is a text prefix of
        // boards/cpu10 but not its parent, so a plain prefix match would let this event through.
        root["boards"]["cpu10"]["count"].Emit(0, istd::Any(1));
        root["boards"]["cpu1"]["label"].Emit(0, istd::Any(std::string("hot")));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watcher.join();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto event = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(event["path"], "boards/cpu1/label");
    EXPECT_EQ(event["value"], "hot");
}

} // namespace
