// Loading the configuration file and handing each consumer its elements.
#include "platform/icfg/configuration.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

// Records what the reader handed over, and answers with a chosen result.
class Recorder : public icfg::ISerializable
{
public:
    Recorder(std::string name, bool result) : m_name(std::move(name)), m_result(result) {}
    // Keeps only the values of the latest call and counts the calls, so a test can tell a call
    // with no elements from no call at all. The result is the one given to the constructor,
    // whatever the elements hold.
    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override
    {
        ++m_calls;
        m_values.clear();
        for (const auto& element : elements)
        {
            m_values.push_back(element->GetValue());
        }
        return m_result;
    }
    // Read picks the root's children by this name.
    std::string GetClassName() const override { return m_name; }

    int m_calls = 0;
    std::vector<std::string> m_values;

private:
    std::string m_name;
    bool m_result;
};

class ConfigurationFileTest : public testing::Test
{
protected:
    // The process id and the test's name give each test a directory of its own, also when several
    // test processes run at once.
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("icfg_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Returns the full path, ready for Load, after the temporary stream has been closed and its
    // text written.
    std::string Write(const std::string& name, const std::string& text)
    {
        const auto path = m_dir / name;
        std::ofstream(path) << text;
        return path.string();
    }
    // The what() of the ConfigError that LOAD throws, or "" when it throws none.
    template <typename Load> static std::string ErrorOf(Load load)
    {
        try
        {
            // An exception of any other type passes through and fails the calling test.
            load();
        }
        catch (const icfg::ConfigError& e)
        {
            return e.what();
        }
        return "";
    }
    std::filesystem::path m_dir;
};

TEST_F(ConfigurationFileTest, ReadHandsTheRootsChildrenOfTheClassNameInOrder)
{
    const auto configuration = icfg::Configuration::Load(
        Write("cfg.xml", "<config><monitor>1</monitor><timesync>x</timesync>"
                         "<monitor>2</monitor><nested><monitor>3</monitor></nested></config>"));
    Recorder monitor("monitor", true);
    EXPECT_TRUE(configuration.Read(monitor));
    // The third <monitor> is a grandchild of the root, inside <nested>, and so is not handed over.
    EXPECT_EQ(monitor.m_values, (std::vector<std::string>{"1", "2"}));

    // A reader without matching elements is still called once, with an empty list. Its false comes
    // back from Read, just as the true of the reader above does, so the reader decides the
    // outcome.
    Recorder absent("damage_protection", false);
    EXPECT_FALSE(configuration.Read(absent));
    EXPECT_EQ(absent.m_calls, 1);
    EXPECT_TRUE(absent.m_values.empty());

    EXPECT_EQ(configuration.Path(), (m_dir / "cfg.xml").string());
    EXPECT_EQ(configuration.Directory(), m_dir.string());
    EXPECT_EQ(configuration.Root()->GetName(), "config");
}

TEST_F(ConfigurationFileTest, EmptyConfigurationHandsNoElements)
{
    const icfg::Configuration configuration;
    Recorder monitor("monitor", false);
    EXPECT_FALSE(configuration.Read(monitor));
    EXPECT_EQ(monitor.m_calls, 1);
    EXPECT_TRUE(monitor.m_values.empty());
    EXPECT_EQ(configuration.Root(), nullptr);
    EXPECT_EQ(configuration.Path(), "");
}

// What is not a small regular file is refused at once, naming the file and the rule: never read
// for ever, never waited on.
TEST_F(ConfigurationFileTest, OnlyARegularFileWithinTheLimitIsRead)
{
    // Nothing ever writes to this pipe, so a loader that opened it in the ordinary blocking way
    // would hang the test instead of failing it.
    const std::string fifo = (m_dir / "fifo.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (m_dir / "large.xml").string();
    // The file holds 6 + 100 + 7 = 113 bytes: the start tag, the spaces and the end tag. The two
    // limits used below, 64 and 113, depend on this sum.
    std::ofstream(large) << "<root>" << std::string(100, ' ') << "</root>";
    const struct
    {
        std::string path;
        std::string rule;
    } rows[] = {
        {(m_dir / "absent.xml").string(), "cannot be read: No such file or directory"},
        {m_dir.string(), "is not a regular file (it is a directory)"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {large, "is larger than 64 bytes, the most it may hold"},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(ErrorOf([&] { icfg::Configuration::Load(row.path, "configuration file", 64); }),
                  row.path + ":0: configuration file " + row.path + " " + row.rule);
    }
    // The limit is inclusive: 113 bytes are accepted when 113 are allowed.
    EXPECT_EQ(icfg::Configuration::Load(large, "configuration file", 113).Root()->GetName(),
              "root");
}

TEST_F(ConfigurationFileTest, IllFormedFileNamesTheLine)
{
    const std::string path =
        Write("bad.xml", "<config>\n  <monitor>\n    <frequency>60</frequency>\n  </monitr>\n"
                         "</config>\n");
    const std::string error = ErrorOf([&] { icfg::Configuration::Load(path); });
    // rfind with position 0 can match only at the start, so this checks for a prefix and leaves
    // the parser's own wording open.
    EXPECT_EQ(error.rfind(path + ":4: ", 0), 0u) << error;
}

TEST_F(ConfigurationFileTest, FileWithoutRootIsRefused)
{
    const std::string path = Write("empty.xml", "<!-- nothing -->\n");
    // Any ConfigError will do; the wording is not fixed here.
    EXPECT_NE(ErrorOf([&] { icfg::Configuration::Load(path); }), "");
}

// The configuration is destroyed at the end of the inner block, and the child, its value and the
// source name are read afterwards. The shared pointer to the element must therefore keep alive all
// that these calls need.
TEST(Configuration, ElementsOutliveTheirConfiguration)
{
    std::shared_ptr<icfg::Element> element;
    {
        const auto configuration =
            icfg::Configuration::FromText("<c><a><b>kept</b></a></c>", "inline");
        element = configuration.FindElements("a").at(0);
    }
    EXPECT_EQ(element->FindChild("b")->GetValue(), "kept");
    EXPECT_EQ(element->Where(), "inline:1");
}

TEST(ISerializable, SerializeWritesNothingBack)
{
    Recorder recorder("x", true);
    std::vector<std::shared_ptr<icfg::Element>> elements;
    // The qualified name bypasses virtual dispatch, so the base class's own Serialize runs
    // whatever Recorder overrides.
    EXPECT_FALSE(recorder.icfg::ISerializable::Serialize(elements));
    EXPECT_TRUE(elements.empty());
}

} // namespace
