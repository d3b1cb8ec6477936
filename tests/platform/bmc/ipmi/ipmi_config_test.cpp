// The IPMI backend's configuration: what it takes, and what it refuses with file and line.
#include "platform/bmc/ipmi/ipmi_config.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/icfg/configuration.hpp"

namespace
{

class IpmiConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ipmi_config_test.XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, which afterwards
        // holds the path of the new directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        WriteSecret("bmc.pw", "s3cret-pw\n", 0600);
        // The same text as bmc.pw, so only the mode can be the reason for refusing this file.
        WriteSecret("open.pw", "s3cret-pw\n", 0644);
        WriteSecret("empty.pw", "", 0600);
        std::filesystem::create_directory(m_dir / "dir.pw");
    }
    // The mode is set by chmod after writing, because the mode of a newly created file depends on
    // the process's umask.
    void WriteSecret(const std::string& name, const std::string& text, mode_t mode)
    {
        std::ofstream(m_dir / name) << text;
        ::chmod((m_dir / name).c_str(), mode);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    bmc::ipmi::PoolSettings Parse(const std::string& body)
    {
        // The <bmc> element starts on line 2, its first <board> on line 3.
        const std::string text =
            "<talvor>\n<bmc backend=\"ipmi\" sdr-cache=\"cache\">\n" + body + "</bmc>\n</talvor>\n";
        const auto config = icfg::Configuration::FromText(text, "rack.xml");
        // The configuration ends with this function, and the settings are used after it.
        return bmc::ipmi::ParseSettings(*config.FindElements("bmc").front(), m_dir.string());
    }

    std::filesystem::path m_dir;
};

// The cipher and the satellite's address are written in hexadecimal and the timeouts in decimal;
// both forms have to be read as numbers.
const char* const c_good = R"(<board host="127.0.0.1:9001" subsystem="proc" id="1" type="16"
  name="proc1" user="admin" password-file="bmc.pw" workarounds="opensesspriv"
  session-timeout-ms="1500" retransmission-timeout-ms="250" privilege="operator" cipher="0x3">
  <satellite ipmb="0x22" subsystem="proc" id="2" type="16" name="proc2"/>
</board>
)";

TEST_F(IpmiConfigTest, ReadsABmcWithItsSatellite)
{
    const auto pool = Parse(c_good);
    ASSERT_EQ(pool.bmcs.size(), 1u);
    const auto& bmc = pool.bmcs[0];
    EXPECT_EQ(bmc.host, "127.0.0.1:9001");
    // The newline at the end of the file is not part of the password.
    EXPECT_EQ(bmc.password, "s3cret-pw");
    // IPMI numbers the levels user 2, operator 3 and admin 4.
    EXPECT_EQ(bmc.privilege, 3);
    EXPECT_EQ(bmc.cipherSuite, 3);
    EXPECT_EQ(bmc.sessionTimeoutMs, 1500u);
    EXPECT_EQ(bmc.retransmissionTimeoutMs, 250u);
    // Compared with the parser's own result instead of a fixed number. The check for non-zero that
    // follows rules out that both sides are merely empty.
    EXPECT_EQ(bmc.workaroundFlags, bmc::ipmi::ParseWorkarounds("opensesspriv"));
    EXPECT_NE(bmc.workaroundFlags, 0u);
    EXPECT_EQ(bmc.board.type, bmc::eProcessingBoard);
    // The <board> names no ipmb address and gets 0x20, IPMI's standard address of a BMC. A
    // satellite may therefore not use it.
    EXPECT_EQ(bmc.board.ipmbAddress, 0x20);
    ASSERT_EQ(bmc.satellites.size(), 1u);
    EXPECT_EQ(bmc.satellites[0].ipmbAddress, 0x22);
    EXPECT_EQ(bmc.satellites[0].shortName, "proc2");
    // A relative sdr-cache is taken from the configuration's directory and not from the working
    // directory.
    EXPECT_EQ(pool.sdrCacheDir, (m_dir / "cache").string());
}

TEST_F(IpmiConfigTest, DefaultsAreShortTimeouts)
{
    const auto pool = Parse(R"(<board host="bmc1" subsystem="proc" id="1" type="16" name="p"
      password-file="bmc.pw"/>
)");
    // Only bounds are checked, so the defaults may change within them. An interval shorter than
    // the session timeout leaves room for a resend before the call gives up.
    EXPECT_LE(pool.bmcs[0].sessionTimeoutMs, 5000u);
    EXPECT_LT(pool.bmcs[0].retransmissionTimeoutMs, pool.bmcs[0].sessionTimeoutMs);
    // The text sets nothing about OEM commands, so these three are the defaults.
    EXPECT_EQ(pool.oem.netFn, 0x30);
    EXPECT_EQ(pool.oem.readCmd, 0x20);
    EXPECT_EQ(pool.oem.writeCmd, 0x21);
}

struct Refusal
{
    const char* what;
    const char* body;
    const char* reason; // part of the message
    // Where the blamed element starts: 2 for the <bmc> itself, 3 for a first entry, 4 for one that
    // follows a line break.
    int line;
};

// Where a row has more than one thing wrong, it also fixes which check speaks first. <bmcs/>
// leaves the list without a <board> too, but the unknown element is what gets reported.
TEST_F(IpmiConfigTest, RefusesBadEntriesWithFileLineAndReason)
{
    const Refusal cases[] = {
        {"no host", R"(<board subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw"/>)",
         "needs the attribute \"host\"", 3},
        {"bad port",
         R"(<board host="h:70000" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw"/>)",
         "HOST:PORT", 3},
        {"port text",
         R"(<board host="h:ipmi" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw"/>)",
         "HOST:PORT", 3},
        {"no password file", R"(<board host="h" subsystem="proc" id="1" type="16" name="p"/>)",
         "needs the attribute \"password-file\"", 3},
        {"missing password file",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="nope.pw"/>)",
         "nope.pw cannot be read: No such file", 3},
        {"password file readable by others",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="open.pw"/>)",
         "readable by its owner only", 3},
        {"empty password file",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="empty.pw"/>)",
         "is empty", 3},
        {"password file is a directory",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="dir.pw"/>)",
         "is not a regular file", 3},
        {"type text",
         R"(<board host="h" subsystem="proc" id="1" type="big" name="p" password-file="bmc.pw"/>)",
         "attribute \"type\": \"big\" is not a whole number from 0 to 255", 3},
        {"type unknown",
         R"(<board host="h" subsystem="proc" id="1" type="17" name="p" password-file="bmc.pw"/>)",
         "no known board type", 3},
        {"slash in name",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="a/b" password-file="bmc.pw"/>)",
         "must not hold", 3},
        {"dots in id",
         R"(<board host="h" subsystem="proc" id=".." type="16" name="p" password-file="bmc.pw"/>)",
         "must not hold", 3},
        {"privilege",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw" privilege="root"/>)",
         "not user, operator or admin", 3},
        {"cipher",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw" cipher="40"/>)",
         "is not a whole number from 0 to 17", 3},
        {"workaround",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw" workarounds="opensesspriv,fast"/>)",
         "unknown workaround \"fast\"", 3},
        {"retransmission above session",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw" session-timeout-ms="1000" retransmission-timeout-ms="2000"/>)",
         "larger than session-timeout-ms", 3},
        {"zero timeout",
         R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="bmc.pw" session-timeout-ms="0"/>)",
         "from 100 to 60000", 3},
        {"satellite without ipmb",
         "<board host=\"h\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"p\" "
         "password-file=\"bmc.pw\">\n"
         "<satellite subsystem=\"proc\" id=\"2\" type=\"16\" name=\"q\"/></board>",
         "needs the attribute \"ipmb\"", 4},
        {"satellite at the BMC's address",
         "<board host=\"h\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"p\" "
         "password-file=\"bmc.pw\">\n"
         "<satellite ipmb=\"0x20\" subsystem=\"proc\" id=\"2\" type=\"16\" name=\"q\"/></board>",
         "used twice on this BMC", 4},
        {"odd ipmb",
         "<board host=\"h\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"p\" "
         "password-file=\"bmc.pw\">\n"
         "<satellite ipmb=\"0x23\" subsystem=\"proc\" id=\"2\" type=\"16\" name=\"q\"/></board>",
         "not an 8-bit slave address", 4},
        {"duplicate address",
         "<board host=\"h1\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"p\" "
         "password-file=\"bmc.pw\"/>\n"
         "<board host=\"h2\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"q\" "
         "password-file=\"bmc.pw\"/>",
         "proc:1 is used twice", 4},
        {"duplicate host",
         "<board host=\"h1\" subsystem=\"proc\" id=\"1\" type=\"16\" name=\"p\" "
         "password-file=\"bmc.pw\"/>\n"
         "<board host=\"h1\" subsystem=\"proc\" id=\"2\" type=\"16\" name=\"q\" "
         "password-file=\"bmc.pw\"/>",
         "host=\"h1\" is used twice", 4},
        {"unknown element", "<bmcs/>", "unknown element <bmcs>", 3},
        {"no board", "", "lists no <board>", 2},
    };
    for (const auto& c : cases)
    {
        try
        {
            Parse(std::string(c.body) + "\n");
            // ADD_FAILURE lets the loop go on; FAIL would return from the test and leave the later
            // rows unchecked.
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const icfg::ConfigError& e)
        {
            const std::string message = e.what();
            EXPECT_NE(message.find("rack.xml:" + std::to_string(c.line) + ": "), std::string::npos)
                << c.what << ": " << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
            // A message may name the password file but not show what is in it. The text searched
            // for begins the content of both bmc.pw and open.pw.
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << c.what << ": " << message;
        }
    }
}

TEST_F(IpmiConfigTest, TooLongPasswordIsRefusedWithoutShowingIt)
{
    // 26 letters against a limit of 20, the longest password that IPMI 2.0 takes.
    WriteSecret("long.pw", "abcdefghijklmnopqrstuvwxyz\n", 0600);
    try
    {
        Parse(
            R"(<board host="h" subsystem="proc" id="1" type="16" name="p" password-file="long.pw"/>
)");
        FAIL() << "accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_NE(std::string(e.what()).find("longer than 20"), std::string::npos) << e.what();
        // Looks for the first ten letters only, so a password cut short in the message would be
        // caught too.
        EXPECT_EQ(std::string(e.what()).find("abcdefghij"), std::string::npos) << e.what();
    }
}

} // namespace
