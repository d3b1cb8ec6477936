// Log files: appending, directories, framing hooks, banners and write failures.
#include "platform/istd/log_file.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

// Frames lines and the file visibly, and records the errors it was told about.
class FramedFile : public istd::LogFile
{
public:
    std::string FileHeader() const override { return "HEADER\n"; }
    std::string AppendBanner() const override { return "AGAIN\n"; }
    std::string FileTrailer() const override { return "TRAILER\n"; }
    std::string LineHeader() const override { return "<"; }
    std::string LineTrailer() const override { return ">"; }
    // Records the number first and then passes it to the base class, so the base's own handling
    // still takes place.
    void Error(int errorNumber) override
    {
        m_errors.push_back(errorNumber);
        istd::LogFile::Error(errorNumber);
    }
    std::vector<int> m_errors;
};

class LogFileTest : public testing::Test
{
protected:
    // Process id and test name keep runs side by side out of each other's directory. Anything left
    // under the same name is removed first, so tests that append start from nothing.
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("istd_logfile_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    static std::string Content(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Passes the text without a line end. Write adds it, so "first" is found in the file as
    // "first\n".
    void WriteLine(istd::LogFile& file, const std::string& line)
    {
        file.Write(line.data(), line.size());
    }
    std::filesystem::path m_dir;
};

TEST_F(LogFileTest, OpenAppendsAndNeverTruncates)
{
    const auto path = m_dir / "board.log";
    // The temporary stream is destroyed at the end of this statement, so the old line is on file
    // before Open looks at it.
    std::ofstream(path) << "old line\n";
    istd::LogFile file;
    ASSERT_TRUE(file.Open(path.string(), false));
    WriteLine(file, "first");
    file.Close();
    // The same object is opened again after Close. The first line must survive this second opening
    // too.
    ASSERT_TRUE(file.Open(path.string(), false));
    WriteLine(file, "second");
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Content(path), "old line\nfirst\nsecond\n");
}

TEST_F(LogFileTest, OpenCreatesMissingDirectories)
{
    const auto path = m_dir / "sensors" / "deep" / "board.log";
    istd::LogFile file;
    ASSERT_TRUE(file.Open(path.string(), false));
    WriteLine(file, "x");
    file.Close();
    EXPECT_EQ(Content(path), "x\n");
}

TEST_F(LogFileTest, HooksFrameEachLineAndTheFile)
{
    const auto path = m_dir / "framed.log";
    FramedFile file;
    // With true as second argument a new file starts with FileHeader, and one that already has
    // content gets AppendBanner instead.
    ASSERT_TRUE(file.Open(path.string(), true));
    // Header text goes in as it is: its two lines get no "<" and ">" around them.
    file.WriteHeader("block 1\nblock 2\n");
    WriteLine(file, "a;b");
    // An empty line is still a line and is written as "<>".
    WriteLine(file, "");
    file.Close();
    file.Close(); // closing twice writes no second trailer
    ASSERT_TRUE(file.Open(path.string(), true));
    WriteLine(file, "c");
    file.Close();
    // With false the banner is left out, but Close still writes the trailer, so this round adds
    // only "<d>" and "TRAILER".
    ASSERT_TRUE(file.Open(path.string(), false));
    WriteLine(file, "d");
    file.Close();
    EXPECT_EQ(Content(path), "HEADER\nblock 1\nblock 2\n<a;b>\n<>\nTRAILER\n"
                             "AGAIN\n<c>\nTRAILER\n"
                             "<d>\nTRAILER\n");
    EXPECT_TRUE(file.m_errors.empty());
}

TEST_F(LogFileTest, UnopenablePathFailsAndWritesNothing)
{
    // A regular file stands where a directory is needed. This makes the path impossible to open
    // even for root, whom permission bits would not stop.
    std::ofstream(m_dir / "plain") << "not a directory";
    istd::LogFile file;
    EXPECT_FALSE(file.Open((m_dir / "plain" / "board.log").string(), false));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(file.LastError(), 0);
    // Writing to a file that is not open must be harmless: the line is dropped.
    WriteLine(file, "lost");
    EXPECT_EQ(Content(m_dir / "plain"), "not a directory");
}

TEST_F(LogFileTest, FailedWriteCallsErrorAndCloses)
{
    // On Linux this device can be opened for writing, but writes to it fail with ENOSPC, which
    // gives a full disk on demand.
    if (::access("/dev/full", W_OK) != 0)
    {
        GTEST_SKIP() << "no /dev/full";
    }
    FramedFile file;
    ASSERT_TRUE(file.Open("/dev/full", false));
    WriteLine(file, "no room");
    // The list must hold exactly one entry, so the closing that follows the failure may not report
    // a second error, although this class has a trailer to write.
    EXPECT_EQ(file.m_errors, std::vector<int>{ENOSPC});
    EXPECT_EQ(file.LastError(), ENOSPC);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(LogFileTest, CopyDoesNotShareTheOpenFile)
{
    const auto path = m_dir / "copy.log";
    FramedFile original;
    ASSERT_TRUE(original.Open(path.string(), false));
    FramedFile copy(original);
    EXPECT_FALSE(copy.IsOpen());
    // The copy is closed, so this line goes nowhere. If the copy shared the open file, the text
    // would show up in the content checked at the end.
    WriteLine(copy, "from copy");
    {
        FramedFile assigned;
        ASSERT_TRUE(assigned.Open((m_dir / "other.log").string(), false));
        // Assignment closes the file the target had open and does not take over the source's. The
        // target's file ends with its trailer, which is all that other.log holds.
        assigned = original;
        EXPECT_FALSE(assigned.IsOpen());
    }
    // The original must still be open after being copied and assigned from.
    WriteLine(original, "from original");
    original.Close();
    EXPECT_EQ(Content(path), "<from original>\nTRAILER\n");
    EXPECT_EQ(Content(m_dir / "other.log"), "TRAILER\n");
}

} // namespace
