// The log wrappers' trace-first rule, the trace level checks, and the log and trace outputs.
#include "platform/istd/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

using istd::LogLevel_e;

struct WrapperRow
{
    const char* name;
    void (*log)(const std::string&);
    LogLevel_e level;
    int traceLevel; // the level of the wrapper's trace entry
    // The signature and the line number below are compared exactly with what the wrapper puts in
    // its trace entry. If they change there, this table has to follow, and so does the trace file
    // test, which contains the line number of LogInfo.
    const char* function;
    int line;
};

const WrapperRow c_wrappers[] = {
    {"Critical", istd::LogCritical, LogLevel_e::eCritical, 1,
     "void istd::LogCritical(const std::string&)", 54},
    {"Error", istd::LogError, LogLevel_e::eError, 1, "void istd::LogError(const std::string&)", 61},
    {"Warning", istd::LogWarning, LogLevel_e::eWarning, 2,
     "void istd::LogWarning(const std::string&)", 68},
    {"Info", istd::LogInfo, LogLevel_e::eInfo, 3, "void istd::LogInfo(const std::string&)", 75},
};

// Makes GoogleTest name the wrapper in its messages instead of printing the bytes of the
// structure.
void PrintTo(const WrapperRow& row, std::ostream* os)
{
    *os << row.name;
}

class LogWrapperTest : public testing::TestWithParam<WrapperRow>
{
};

// Every trace level from off to full: the wrapper traces exactly when the level reaches its
// entry's level, and logs in every case.
TEST_P(LogWrapperTest, TracesFromItsLevelAndAlwaysLogs)
{
    const WrapperRow& row = GetParam();
    // For LogWarning, whose entry has level 2, this means no trace at 0 and 1 and one trace at
    // each level from 2 to 5.
    for (int level = 0; level <= 5; ++level)
    {
        SCOPED_TRACE("trace level " + std::to_string(level));
        // A new capture for each level starts with empty lists. Each pass expects a plain "hello",
        // so no repeat count may carry over from the pass before.
        fakes::LogCapture capture(level);
        row.log("hello");

        const auto traces = capture.Traces();
        if (level >= row.traceLevel)
        {
            // Stops the test before the first entry is read from an empty list.
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_EQ(traces[0].level, row.traceLevel);
            EXPECT_EQ(traces[0].function, row.function);
            EXPECT_EQ(traces[0].file, "core/shared/istd/log");
            EXPECT_EQ(traces[0].line, row.line);
            EXPECT_EQ(traces[0].text, "hello");
        }
        else
        {
            EXPECT_TRUE(traces.empty());
        }
        const auto logs = capture.Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, row.level);
        EXPECT_EQ(logs[0].text, "hello");
    }
}

// With logging switched off the wrapper still traces, and logs nothing.
TEST_P(LogWrapperTest, LoggingOffOnlyTraces)
{
    const WrapperRow& row = GetParam();
    fakes::LogCapture capture(5);
    // This switch is shared by the whole process. The capture's destructor turns it on again, so
    // the capture must be created before the switch is changed.
    istd::Log::m_enabled = false;
    row.log("quiet");
    EXPECT_TRUE(capture.Logs().empty());
    EXPECT_TRUE(capture.HasTrace(row.traceLevel, "quiet"));
}

INSTANTIATE_TEST_SUITE_P(Wrappers, LogWrapperTest, testing::ValuesIn(c_wrappers),
                         [](const testing::TestParamInfo<WrapperRow>& row)
                         { return std::string(row.param.name); });

// The level is first set to 2, which differs from the capture's 5 and from the 0 used elsewhere,
// so a match afterwards can only mean that the old value was restored. The last line puts back 0
// for the tests that follow.
TEST(LogCapture, RestoresTraceLevelAndLogSwitch)
{
    istd::TraceFile::Instance().SetLevel(2);
    {
        fakes::LogCapture capture(5);
        istd::Log::m_enabled = false;
        EXPECT_EQ(istd::TraceActiveLevel(), 5);
    }
    EXPECT_EQ(istd::TraceFile::Instance().GetLevel(), 2);
    EXPECT_TRUE(istd::Log::m_enabled);
    istd::TraceFile::Instance().SetLevel(0);
}

struct BareTraceRow
{
    int traceLevel;
    int entryLevel;
    bool written;
};

// An entry is written when its level is not above the active one: 4 lets 4 through but not 5, and
// 3 lets 1 through.
TEST(TraceWrite, WritesOnlyUpToTheActiveLevel)
{
    const BareTraceRow rows[] = {{0, 1, false}, {1, 1, true}, {1, 2, false}, {4, 4, true},
                                 {4, 5, false}, {5, 5, true}, {3, 1, true}};
    for (const BareTraceRow& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.traceLevel) + "/" + std::to_string(row.entryLevel));
        fakes::LogCapture capture(row.traceLevel);
        istd::TraceWrite(row.entryLevel, "void f()", "core/x", 7, "entry");
        EXPECT_EQ(capture.Traces().size(), row.written ? 1u : 0u);
    }
}

// The level alone does not switch tracing on: with 5 set but neither a file nor a capture in
// place, the active level is 0. The test therefore needs earlier tests to have closed their trace
// output.
TEST(TraceFile, DisabledWithoutAnOutput)
{
    istd::TraceFile::Instance().SetLevel(5);
    EXPECT_FALSE(istd::TraceFile::Instance().IsEnabled());
    EXPECT_EQ(istd::TraceActiveLevel(), 0);
    istd::TraceFile::Instance().SetLevel(0);
}

// The constructor writes the entry trace and the end of the scope writes the exit trace, so one
// entry exists inside the block and two after it. At level 4, one below that of the entries,
// neither is written.
TEST(TraceFnc, TracesEntryAndExitAtLevelFive)
{
    fakes::LogCapture capture(5);
    {
        istd::TraceFnc scope("void g()", "core/g", 12);
        EXPECT_EQ(capture.Traces().size(), 1u);
    }
    const auto traces = capture.Traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].level, 5);
    EXPECT_EQ(traces[0].function, "void g()");
    EXPECT_EQ(traces[1].level, 5);
    // The two texts must differ so that a reader of the trace can tell entering from leaving.
    EXPECT_NE(traces[0].text, traces[1].text);

    capture.Clear();
    capture.SetTraceLevel(4);
    {
        istd::TraceFnc scope("void g()", "core/g", 12);
    }
    EXPECT_TRUE(capture.Traces().empty());
}

// The second argument decides whether creating the exception leaves a trace; the message is kept
// either way. At level 4 only "broken" appears.
TEST(Exception, TracesItsCreationAtLevelFourWhenAsked)
{
    fakes::LogCapture capture(4);
    const istd::Exception traced("broken", true);
    const istd::Exception untraced("silent", false);
    EXPECT_STREQ(traced.what(), "broken");
    EXPECT_STREQ(untraced.what(), "silent");
    EXPECT_EQ(capture.TraceTexts(4), std::vector<std::string>{"broken"});
}

class LogFileOutputTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("istd_log_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers of an earlier run and leaves the directory absent, so that tests can
        // check whether opening a file creates it.
        std::filesystem::remove_all(m_dir);
    }
    // The log and the trace file are shared by the whole process, so they are closed and the level
    // is reset for the next test. This also runs after an assertion has ended a test early, and it
    // comes before the files are deleted.
    void TearDown() override
    {
        istd::Log::Instance().CloseFile();
        istd::TraceFile::Instance().CloseFile();
        istd::TraceFile::Instance().SetLevel(0);
        std::filesystem::remove_all(m_dir);
    }
    // A file that cannot be opened gives an empty list, so a missing file shows up as a wrong
    // number of lines. A line break at the end of the file adds no empty line.
    static std::vector<std::string> Lines(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }
    std::filesystem::path m_dir;
};

// The log file is created with its directories, appended to, and a message of several lines
// stays together, after one time stamp and level.
TEST_F(LogFileOutputTest, LogFileAppendsWholeMessages)
{
    const auto path = m_dir / "a" / "b" / "daemon.log";
    std::filesystem::create_directories(path.parent_path());
    // Text from before the opening, which has to survive as the first line.
    std::ofstream(path) << "earlier\n";

    istd::Log::Instance().OpenFile(path.string());
    istd::LogWarning("one");
    // The line break at the end of this message must not produce an empty line in the file.
    istd::LogInfo("Settings:\n   enabled = true\n");
    istd::Log::Instance().CloseFile();
    istd::LogInfo("after close");

    const auto lines = Lines(path);
    // One earlier line, one warning and the two lines of the settings message; the message logged
    // after closing must not be among them.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "earlier");
    // Only the part after the time stamp is compared, as the time differs from run to run.
    EXPECT_NE(lines[1].find(" WARNING one"), std::string::npos);
    EXPECT_NE(lines[2].find(" INFO Settings:"), std::string::npos);
    EXPECT_EQ(lines[3], "   enabled = true");
}

// The file and the sinks get the same collapsed stream: a run of one message is counted, its
// count written when another message comes and at close; lines between end a run.
TEST_F(LogFileOutputTest, RunsAreCollapsedAndCountedAtClose)
{
    fakes::LogCapture capture(0);
    const auto path = m_dir / "daemon.log";
    istd::Log::Instance().OpenFile(path.string());
    // The first of the three messages is written at once and the other two are counted, which
    // gives "repeated 2 times" when "between" arrives.
    for (int pass = 0; pass < 3; ++pass)
    {
        istd::LogError("Problem accessing board: a_1");
    }
    istd::LogWarning("between");
    istd::LogError("Problem accessing board: a_1");
    istd::LogError("Problem accessing board: a_1");
    // Closing writes the pending count before the file goes away. The count reaches the capture as
    // well, so both outputs end with the same message.
    istd::Log::Instance().CloseFile();

    const std::vector<std::string> expected = {"Problem accessing board: a_1",
                                               "Problem accessing board: a_1 (repeated 2 times)",
                                               "between", "Problem accessing board: a_1",
                                               "Problem accessing board: a_1 (repeated 1 time)"};
    EXPECT_EQ(capture.LogTexts(), expected);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_NE(lines.back().find(" ERROR Problem accessing board: a_1 (repeated 1 time)"),
              std::string::npos);
}

// A run that nothing else ends has its count written by the log's own thread once the window is
// over, not only at stop.
TEST_F(LogFileOutputTest, ACountIsWrittenWhenTheWindowEndsWithNothingElseLogged)
{
    fakes::LogCapture capture(0);
    // Short enough to keep the test quick. The five seconds below are only the longest wait before
    // the test gives up.
    istd::Log::Instance().SetRepeatWindow(std::chrono::milliseconds(200));
    istd::LogError("stuck");
    istd::LogError("stuck");
    istd::LogError("stuck");
    // The result is kept in a variable so that the window is set back before it is checked. The
    // window belongs to the shared log, and a value left at 200 ms would change how later tests
    // collapse their messages.
    const bool written = capture.WaitForLog(istd::LogLevel_e::eError, "stuck (repeated 2 times)",
                                            std::chrono::seconds(5));
    istd::Log::Instance().SetRepeatWindow(istd::LogRepeats::c_defaultWindow);
    EXPECT_TRUE(written);
}

// Two boards powered off one after the other, with the same text: each line is written.
TEST_F(LogFileOutputTest, StateChangesAreNeverCounted)
{
    fakes::LogCapture capture(0);
    for (int board = 0; board < 2; ++board)
    {
        // An ordinary log call would turn the second, identical text into a repeat count.
        istd::LogStateChange(istd::LogLevel_e::eCritical,
                             "Sensor source board will be powered off now.");
    }
    EXPECT_EQ(capture.LogTexts(),
              std::vector<std::string>(2, "Sensor source board will be powered off now."));
}

TEST_F(LogFileOutputTest, LogFileInMissingDirectoryIsCreated)
{
    // None of these directories exists yet, not even the test's own.
    const auto path = m_dir / "new" / "deeper" / "daemon.log";
    istd::Log::Instance().OpenFile(path.string());
    istd::LogError("made");
    istd::Log::Instance().CloseFile();
    ASSERT_EQ(Lines(path).size(), 1u);
}

TEST_F(LogFileOutputTest, UnopenableLogFileThrows)
{
    std::filesystem::create_directories(m_dir);
    // "plain" is a file, so no directory of that name can be made for the log. This fails for
    // every user, whereas a test based on permissions would not fail for root.
    std::ofstream(m_dir / "plain") << "x";
    EXPECT_THROW(istd::Log::Instance().OpenFile((m_dir / "plain" / "daemon.log").string()),
                 istd::Exception);
}

TEST_F(LogFileOutputTest, TraceFileLineNamesLevelFunctionAndPlace)
{
    const auto path = m_dir / "daemon.trace";
    istd::TraceFile::Instance().SetLevel(3);
    istd::TraceFile::Instance().OpenFile(path.string());
    EXPECT_TRUE(istd::TraceFile::Instance().IsEnabled());
    istd::LogInfo("traced");
    // One level above the active 3, so the file must hold only the line from LogInfo.
    istd::TraceWrite(4, "void f()", "core/f", 3, "too detailed");
    // Closing takes the output away and so disables tracing, although the level is still 3.
    istd::TraceFile::Instance().CloseFile();
    EXPECT_FALSE(istd::TraceFile::Instance().IsEnabled());

    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // The fields after the time stamp are the level, the function, the place as file and line, and
    // the text, separated by " | ".
    EXPECT_NE(lines[0].find(" | 3 | void istd::LogInfo(const std::string&) | "
                            "core/shared/istd/log:75 | traced"),
              std::string::npos);
}

// A rotation moves both files away; reopening starts new files at the old paths and the moved
// ones keep what came before.
TEST_F(LogFileOutputTest, ReopenAfterMoveStartsNewFiles)
{
    const auto log = m_dir / "d" / "daemon.log";
    const auto trace = m_dir / "d" / "daemon.trace";
    istd::Log::Instance().OpenFile(log.string());
    istd::TraceFile::Instance().SetLevel(3);
    istd::TraceFile::Instance().OpenFile(trace.string());
    istd::LogInfo("before");
    // A rename does not affect a file that is already open: until ReopenFile is called, the log
    // and the trace would go on writing to the moved files.
    std::filesystem::rename(log, m_dir / "daemon.log.1");
    std::filesystem::rename(trace, m_dir / "daemon.trace.1");

    istd::Log::Instance().ReopenFile();
    istd::TraceFile::Instance().ReopenFile();
    istd::LogInfo("after");

    // The log and the trace go through the same checks. Exactly one line in each file shows that
    // no message was lost to the wrong file or written to both.
    for (const auto& [current, moved] :
         {std::pair{log, m_dir / "daemon.log.1"}, std::pair{trace, m_dir / "daemon.trace.1"}})
    {
        SCOPED_TRACE(current.string());
        const auto now = Lines(current);
        const auto old = Lines(moved);
        ASSERT_EQ(now.size(), 1u);
        ASSERT_EQ(old.size(), 1u);
        EXPECT_NE(now[0].find("after"), std::string::npos);
        EXPECT_NE(old[0].find("before"), std::string::npos);
    }
}

// When the path cannot be opened again the old file goes on receiving messages.
TEST_F(LogFileOutputTest, FailedReopenKeepsTheOldFile)
{
    const auto log = m_dir / "d" / "daemon.log";
    istd::Log::Instance().OpenFile(log.string());
    std::filesystem::rename(log, m_dir / "daemon.log.1");
    // The log file was the only entry in the directory, so after the rename it is empty and can be
    // removed. The file then created under the same name keeps the directory from being made
    // again, which makes the reopening fail.
    std::filesystem::remove(m_dir / "d");
    std::ofstream(m_dir / "d") << "a file where the directory was";

    EXPECT_THROW(istd::Log::Instance().ReopenFile(), istd::Exception);
    istd::LogInfo("still logged");
    // The line is looked for under the moved name, because the file that stayed open is the one
    // that was renamed.
    ASSERT_EQ(Lines(m_dir / "daemon.log.1").size(), 1u);
}

// Stderr gets the same one-line form as the log file while it is switched on.
TEST_F(LogFileOutputTest, StderrGetsOneLinePerMessageWhileEnabled)
{
    std::filesystem::create_directories(m_dir);
    const auto path = m_dir / "stderr.txt";
    // Keeps a second descriptor for the real stderr, so that it can be put back after the
    // redirection.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int redirected = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(redirected, 0);
    ::dup2(redirected, STDERR_FILENO);
    istd::Log::Instance().SetStderr(true);
    istd::LogCritical("to journal");
    istd::Log::Instance().SetStderr(false);
    // Logged while stderr still points to the file but the output is switched off, so a second
    // line would show that the switch has no effect.
    istd::LogCritical("not to journal");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(redirected);

    // The checks come after stderr has been restored, so their messages reach the real stderr and
    // not the test's file.
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    // The whole line must match: date, time with six digits for the microseconds, level and text.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} CRITICAL to journal)")))
        << lines[0];
}

// Several threads log at once: every message arrives whole, once.
TEST(Log, ConcurrentWritersLoseNothing)
{
    // Level 3 is the lowest at which LogInfo also writes a trace entry, so both outputs are tested
    // under load.
    fakes::LogCapture capture(3);
    constexpr int c_threads = 4;
    constexpr int c_messages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t)
    {
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < c_messages; ++i)
                {
                    // Thread and message number make every text different, so none is collapsed
                    // into a repeat count.
                    istd::LogInfo("t" + std::to_string(t) + " m" + std::to_string(i));
                }
            });
    }
    // All threads must have finished before the totals are read: 4 × 200 = 800 log messages and as
    // many trace entries.
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(capture.Logs().size(), static_cast<std::size_t>(c_threads * c_messages));
    EXPECT_EQ(capture.Traces().size(), static_cast<std::size_t>(c_threads * c_messages));
}

} // namespace
