// The framework's run sequence: hook order, signals, and the failures that make Run false.
#include "platform/iapp/talvor_application.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bmc/bmc.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

namespace fs = std::filesystem;

// Records its hooks; OnStartRunning asks for the stop as SIGTERM would.
class RecordingApplication : public iapp::TalvorApplication
{
public:
    // The name has to match the root element that SetUp writes into app.xml, and the first test
    // expects it again in the log file's name.
    RecordingApplication() : iapp::TalvorApplication("recording-app", false, false) {}

    void OnPreConfig() override { m_hooks.push_back("OnPreConfig"); }
    void OnPostConfig() override { m_hooks.push_back("OnPostConfig"); }
    void OnRegistryAdd() override { m_hooks.push_back("OnRegistryAdd"); }
    void OnPreInit() override { m_hooks.push_back("OnPreInit"); }
    // Returns no board object, and the first test still expects Run to succeed. The short name in
    // the record shows which board of the rack was offered.
    iapp::TalvorBoard* CreateBoard(const bmc::Board* board) override
    {
        m_hooks.push_back("CreateBoard " + board->GetShortName());
        return nullptr;
    }
    void OnPostInit() override
    {
        m_hooks.push_back("OnPostInit");
        if (m_failPostInit)
        {
            // Thrown after the hook has recorded itself, so the failing hook still appears in
            // m_hooks.
            throw std::runtime_error("no workers today");
        }
    }
    void OnAcceptRequests() override { m_hooks.push_back("OnAcceptRequests"); }
    void OnStartRunning() override
    {
        m_hooks.push_back("OnStartRunning");
        // The signal comes after the record, and Run is then expected to go on to OnShutdown and
        // return true.
        std::raise(SIGTERM);
    }
    void OnShutdown() override { m_hooks.push_back("OnShutdown"); }

    std::vector<std::string> m_hooks;
    // Has to be set before Run, because OnPostInit reads it during the run.
    bool m_failPostInit = false;
};

class TalvorApplicationTest : public ::testing::Test
{
protected:
    // The process id and the test's name keep the directories of tests running at the same time
    // apart. app.xml names rack.xml without a directory, and both files are written side by side.
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("iapp-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        Write("rack.xml", "<rack><board address=\"proc:1\" name=\"proc1\" type=\"PROC\">"
                          "<sensor id=\"1\" name=\"T\" type=\"TEMPERATURE\" value=\"30\"/>"
                          "</board></rack>");
        Write("app.xml", "<recording-app><bmc backend=\"simulator\" rack=\"rack.xml\"/>"
                         "<registry listen=\"127.0.0.1\"/></recording-app>");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Opening the stream truncates, so a second call with the same name replaces the file; the bad
    // rack test uses this on the rack from SetUp. The temporary stream is closed at the end of the
    // statement, which puts the text on disk before Run reads it.
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir / name) << text;
    }

    // Builds a command line as main would receive it. The pointers in argv refer to the strings in
    // args, so args must be complete before they are taken and must live until app.Run returns.
    bool Run(RecordingApplication& app)
    {
        const std::string config = (m_dir / "app.xml").string();
        const std::string logDir = (m_dir / "log").string();
        std::vector<std::string> args{"app", "-c", config, "-l", logDir, "-p", "0"};
        std::vector<char*> argv;
        for (auto& arg : args)
        {
            argv.push_back(arg.data());
        }
        return app.Run(static_cast<int>(argv.size()), argv.data());
    }

    fs::path m_dir;
};

TEST_F(TalvorApplicationTest, HooksRunInOrderAndSigtermEndsTheRun)
{
    fakes::LogCapture capture;
    RecordingApplication app;
    EXPECT_TRUE(Run(app));
    const std::vector<std::string> expected{
        "OnPreConfig", "OnPostConfig",     "OnRegistryAdd",  "OnPreInit", "CreateBoard proc1",
        "OnPostInit",  "OnAcceptRequests", "OnStartRunning", "OnShutdown"};
    // Comparing the whole list makes a missing, additional or misplaced hook fail the test.
    EXPECT_EQ(app.m_hooks, expected);
    EXPECT_EQ(app.LogFileDir(), (m_dir / "log").string());
    EXPECT_TRUE(fs::exists(m_dir / "log" / "recording-app.log"));
    // The simulator's control tree is published only because this backend runs.
    EXPECT_NE(app.GetRegistry().GetTreeNode()->GetChild("simulator"), nullptr);
}

TEST_F(TalvorApplicationTest, FailedPostInitIsCriticalStillShutsDownAndFailsTheRun)
{
    fakes::LogCapture capture;
    RecordingApplication app;
    app.m_failPostInit = true;
    EXPECT_FALSE(Run(app));
    // OnShutdown has to be the last hook even though the start failed. Since OnStartRunning is not
    // reached, no SIGTERM is raised either, so Run comes back because of the exception alone.
    EXPECT_EQ(app.m_hooks.back(), "OnShutdown");
    EXPECT_EQ(std::count(app.m_hooks.begin(), app.m_hooks.end(), "OnStartRunning"), 0);
    EXPECT_TRUE(capture.HasLog(istd::LogLevel_e::eCritical, "OnPostInit failed: no workers today"));
}

TEST_F(TalvorApplicationTest, BadRackIsRefusedBeforeAnyHook)
{
    Write("rack.xml", "<rack><board address=\"a/b:1\" name=\"x\"/></rack>");
    RecordingApplication app;
    EXPECT_FALSE(Run(app));
    // The two configuration hooks do run; the rack is refused after OnPostConfig and before
    // OnRegistryAdd. Unlike a failed OnPostInit, this refusal does not lead to OnShutdown.
    EXPECT_EQ(app.m_hooks, (std::vector<std::string>{"OnPreConfig", "OnPostConfig"}));
}

} // namespace
