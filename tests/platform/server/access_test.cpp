// Address matching and the token file's checks.
#include "platform/server/access.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/server/registry_server.hpp"

namespace
{

// Checks who may reach or write to the server: address ranges, the Origin of a request, the host
// names it answers to, and the token read from a file. The first three groups are tables of inputs
// with the expected verdict, and each check prints its row because the loop line alone would not
// tell which one failed. The token tests write a real file through the TokenFile fixture, load it
// into a fresh AccessPolicy, and then present Authorization values to it.
TEST(AddressInCidr, MatchesByPrefixBits)
{
    struct Row
    {
        const char* address;
        const char* cidr;
        bool expected;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.0/8", true},
        {"127.255.1.2", "127.0.0.0/8", true},
        {"128.0.0.1", "127.0.0.0/8", false},
        {"127.0.0.2", "127.0.0.1/32", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"10.1.2.3", "0.0.0.0/0", true},
        {"192.168.5.9", "192.168.4.0/23", true},
        {"192.168.6.1", "192.168.4.0/23", false},
        {"::1", "::1/128", true},
        {"::2", "::1/128", false},
        {"fe80::1", "fe80::/10", true},
        {"fec0::1", "fe80::/10", false},
        {"::ffff:127.0.0.1", "127.0.0.0/8", true},
        {"127.0.0.1", "::1/128", false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(server::AddressInCidr(row.address, row.cidr), row.expected)
            << row.address << " in " << row.cidr;
    }
}

// A malformed network must throw, since a plain false would look like an ordinary mismatch. The
// "::/129" row pairs an IPv6 network with an IPv4 address, so the prefix length has to be checked
// even where the families differ.
TEST(AddressInCidr, BadTextIsRefused)
{
    for (const char* cidr : {"127.0.0.0/33", "::/129", "127.0.0/8", "10.0.0.0/x", "10.0.0.0/",
                             "10.0.0.0/-1", "host/8"})
    {
        EXPECT_THROW(server::AddressInCidr("127.0.0.1", cidr), std::invalid_argument) << cidr;
    }
    EXPECT_THROW(server::AddressInCidr("nonsense", "127.0.0.0/8"), std::invalid_argument);
}

TEST(IsSameOrigin, OnlyThePagesOwnHostOrNoOriginMayWrite)
{
    struct Row
    {
        const char* origin;
        const char* host;
        bool expected;
    };
    const Row rows[] = {
        {"", "127.0.0.1:5678", true}, // curl, talvor-reg: no Origin
        {"http://127.0.0.1:5678", "127.0.0.1:5678", true},
        {"HTTP://Controller:5678", "controller:5678", true},
        {"https://[::1]:5678", "[::1]:5678", true},
        {"http://controller", "controller", true},
        {"http://127.0.0.1:8080", "127.0.0.1:5678", false}, // another port is another site
        {"http://evil.example", "127.0.0.1:5678", false},
        {"http://127.0.0.1:5678.evil.example", "127.0.0.1:5678", false},
        {"null", "127.0.0.1:5678", false}, // sandboxed frame, file: page
        {"http://", "", false},
        {"http://127.0.0.1:5678", "", false},
        {"ftp://127.0.0.1:5678", "127.0.0.1:5678", false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(server::IsSameOrigin(row.origin, row.host), row.expected)
            << row.origin << " for " << row.host;
    }
}

TEST(AccessPolicy, PagesWriteAsTheirAddressOnlyUnderKnownNames)
{
    server::AccessPolicy policy;
    // The blank entry must not turn into an empty known name, which the row with the empty host
    // checks.
    policy.SetHostNames({"Rack7.Example", " "});
    struct Row
    {
        const char* host;
        bool known;
    };
    // Address literals are known without being listed, but the whole host must be one:
    // 127.0.0.1.evil.example only begins like an address and counts as a name.
    const Row rows[] = {
        {"127.0.0.1:5678", true},
        {"[::1]:5678", true},
        {"10.1.2.3", true},
        {"LocalHost:5678", true},
        {"rack7.example:5678", true},
        {"RACK7.EXAMPLE", true},
        {"rebound.example:5678", false},
        {"rack7.example.evil:5678", false},
        {"", false},
        {"127.0.0.1.evil.example", false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(policy.IsKnownHost(row.host), row.known) << row.host;
    }
}

// Gives each test a directory named after the process and the test, so test processes running side
// by side do not share a token file.
class TokenFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("talvor-access-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Write(const std::string& text, mode_t mode)
    {
        std::string file = (m_dir / "token").string();
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the file is loaded.
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
        return file;
    }

    std::filesystem::path m_dir;
};

// The token is the first line (a second line is no part of it), blanks around it removed.
TEST_F(TokenFile, FirstLineIsTheTokenAndIsCompared)
{
    server::AccessPolicy policy;
    policy.LoadTokenFile(Write(" s3cret-token \nsecond line\n", 0600));
    EXPECT_TRUE(policy.HasValidToken("Bearer s3cret-token"));
    EXPECT_TRUE(policy.HasValidToken("bearer s3cret-token"));
    // Basic: the token is the password, whatever the user name.
    EXPECT_TRUE(policy.HasValidToken("Basic b3BzOnMzY3JldC10b2tlbg==")); // ops:s3cret-token
    EXPECT_TRUE(policy.HasValidToken("basic OnMzY3JldC10b2tlbg"));       // :s3cret-token
    EXPECT_TRUE(policy.IsToken("s3cret-token"));
    // The scheme's case is free, the token's is not, and one character less or more is refused.
    for (const char* wrong :
         {"", "Bearer", "Bearer ", "Bearer s3cret-toke", "Bearer s3cret-tokenX",
          "Basic s3cret-token", "s3cret-token", "Bearer S3cret-token",
          "Bearer s3cret-token\nsecond line", "Basic b3BzOnMzY3JldC10b2tl" /* ops:s3cret-toke */,
          "Basic czNjcmV0LXRva2Vu" /* no user name part */, "Basic b3BzOnMzY3JldC10b2tlbg=*"})
    {
        EXPECT_FALSE(policy.HasValidToken(wrong)) << wrong;
    }
}

// The secret-file rules hold (their table is istd's), and a line of blanks is no token.
TEST_F(TokenFile, RefusedFilesLeaveNoTokenAndDoNotShowIt)
{
    // Each row breaks one rule only: a good token in a file others can read, then a private file
    // whose first line is blank though the second holds the token.
    for (const auto& [text, mode] :
         {std::pair<const char*, mode_t>{"s3cret-token\n", 0644}, {"  \ns3cret-token\n", 0600}})
    {
        server::AccessPolicy policy;
        const std::string file = Write(text, mode);
        try
        {
            policy.LoadTokenFile(file);
            FAIL() << "accepted " << text;
        }
        catch (const std::exception& e)
        {
            // The message has to name the file so that it can be found, but must not quote its
            // content, as errors tend to end up in logs.
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(policy.HasValidToken("Bearer s3cret-token"));
    }
}

} // namespace
