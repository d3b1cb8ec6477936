// The secret-file reader: which files it takes, what it reads from them, and why it refuses.
#include "platform/istd/secret_file.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"

namespace
{

namespace fs = std::filesystem;

// Puts files of many kinds in front of the secret-file reader and checks what it returns or why it
// refuses. Each table row holds a function that makes the file, and either the expected secret or
// a part of the refusal. The test calls that function on a path in a new directory, then reads the
// file. Refusals must name the file but never show its content.
void WriteFile(const fs::path& path, const std::string& text, mode_t mode)
{
    // Binary mode keeps "\r\n" as written. The stream is closed at the end of this statement, so
    // the mode set next cannot get in the way of writing.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Exactly one of secret and reason is set in a row, and the test chooses its branch by secret.
struct SecretRow
{
    const char* name;
    // Makes the file at the path it is given; false when this machine cannot (the row skips).
    std::function<bool(const fs::path&)> make;
    const char* secret; // expected result, or nullptr when refused
    const char* reason; // part of the refusal
};

void PrintTo(const SecretRow& row, std::ostream* os)
{
    *os << row.name;
}

std::function<bool(const fs::path&)> Plain(const std::string& text, mode_t mode = 0600)
{
    // Text and mode are copied into the function, because it runs long after Plain has returned
    // and its argument is gone.
    return [text, mode](const fs::path& path)
    {
        WriteFile(path, text, mode);
        return true;
    };
}

const SecretRow c_rows[] = {
    {"FirstLineOfSeveral", Plain("s3cret\nsecond line\n"), "s3cret", nullptr},
    {"CarriageReturnDropped", Plain("s3cret\r\n"), "s3cret", nullptr},
    {"NoFinalNewline", Plain("s3cret"), "s3cret", nullptr},
    {"BlanksAreKept", Plain(" s3 cret \n"), " s3 cret ", nullptr},
    {"ReadOnlyForOwner", Plain("s3cret\n", 0400), "s3cret", nullptr},
    {"GroupReadable", Plain("s3cret\n", 0640), nullptr, "readable by its owner only"},
    {"OthersWritable", Plain("s3cret\n", 0602), nullptr, "readable by its owner only"},
    {"EmptyFile", Plain(""), nullptr, "is empty"},
    {"EmptyFirstLine", Plain("\ns3cret\n"), nullptr, "is empty"},
    {"Missing", [](const fs::path&) { return true; }, nullptr, "cannot be read"},
    {"AtTheLimit", Plain("s3cret\n" + std::string(4089, 'x')), "s3cret", nullptr},
    // Refused, never cut to the first 4096 bytes.
    {"AboveTheLimit", Plain("s3cret" + std::string(4091, 'x')), nullptr,
     "is larger than 4096 bytes, the most it may hold"},
    {"Directory",
     [](const fs::path& path)
     {
         fs::create_directory(path);
         ::chmod(path.c_str(), 0700);
         return true;
     },
     nullptr, "is not a regular file"},
    {"Fifo", [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, nullptr,
     "is not a regular file"},
    {"SymbolicLinkToAGoodFile",
     [](const fs::path& path)
     {
         WriteFile(path.string() + ".target", "s3cret\n", 0600);
         fs::create_symlink(path.string() + ".target", path);
         return true;
     },
     nullptr, "symbolic link"},
    // Only root can give a file away; other users skip this row.
    {"OwnedBySomeoneElse",
     [](const fs::path& path)
     {
         WriteFile(path, "s3cret\n", 0600);
         return ::geteuid() == 0 && ::chown(path.c_str(), 12345, 12345) == 0;
     },
     nullptr, "must belong to root or to the daemon's user"},
};

class SecretFileTest : public testing::TestWithParam<SecretRow>
{
protected:
    void SetUp() override
    {
        // In a test with parameters the name contains a slash, so this path is two levels deep and
        // needs create_directories.
        m_dir = fs::temp_directory_path() /
                ("istd_secret_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_P(SecretFileTest, ReadsTheFirstLineOrRefusesWithoutShowingIt)
{
    const SecretRow& row = GetParam();
    const fs::path path = m_dir / "secret";
    if (!row.make(path))
    {
        GTEST_SKIP() << "cannot make this file here";
    }
    if (row.secret != nullptr)
    {
        EXPECT_EQ(istd::ReadSecretFile(path.string(), "token file"), row.secret);
        // Rows with a secret end here. What follows expects an exception.
        return;
    }
    try
    {
        istd::ReadSecretFile(path.string(), "token file");
        // Reached only if the call above returned, which means that a file to be refused was read.
        FAIL() << "accepted";
    }
    catch (const istd::Exception& e)
    {
        const std::string text = e.what();
        // The message must contain the caller's description and then the path, so that the user
        // can tell which file is meant.
        EXPECT_NE(text.find("token file " + path.string() + " "), std::string::npos) << text;
        EXPECT_NE(text.find(row.reason), std::string::npos) << text;
        // The path ends in "secret" while the content is spelled "s3cret", so a match can only
        // come from the content.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SecretFileTest, testing::ValuesIn(c_rows),
                         [](const testing::TestParamInfo<SecretRow>& row)
                         { return std::string(row.param.name); });

// A whole-file secret (a private key) keeps every line, and the same rules with its own limit.
TEST_F(SecretFileTest, WholeFileKeepsEveryLineUnderTheSameRules)
{
    const fs::path path = m_dir / "key.pem";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    WriteFile(path, key, 0600);
    EXPECT_EQ(istd::ReadSecretFileWhole(path.string(), "tls-key", 64), key);
    EXPECT_THROW(istd::ReadSecretFileWhole(path.string(), "tls-key", 16), istd::Exception);
    WriteFile(path, key, 0644);
    EXPECT_THROW(istd::ReadSecretFileWhole(path.string(), "tls-key", 64), istd::Exception);
}

} // namespace
