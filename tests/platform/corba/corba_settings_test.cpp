// The <corba> element and the ORB options it becomes: what is refused, and the transport rules
// that keep other networks out.
#include "platform/corba/corba_settings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace
{

icfg::Configuration Config(const std::string& corba)
{
    return icfg::Configuration::FromText("<talvor-platformd>\n" + corba + "\n</talvor-platformd>\n",
                                         "test.xml");
}

struct SettingsRow
{
    const char* what;
    const char* corba;
    const char* refusal; // "" when accepted
};

class CorbaSettingsTest : public ::testing::TestWithParam<SettingsRow>
{
};

TEST_P(CorbaSettingsTest, RefusesWhatTheOrbCannotUse)
{
    const SettingsRow& row = GetParam();
    if (row.refusal[0] == '\0')
    {
        EXPECT_NO_THROW(corba::ReadCorbaSettings(Config(row.corba)));
        return;
    }
    try
    {
        corba::ReadCorbaSettings(Config(row.corba));
        // Reached only when nothing was thrown. An exception of another type is not caught here,
        // so it leaves the test body and GoogleTest reports it as a failure too.
        ADD_FAILURE() << "accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_NE(std::string(e.what()).find("test.xml:2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(row.refusal), std::string::npos) << e.what();
    }
}

// The refused values sit just past a limit or break one rule each: 70000 exceeds the highest TCP
// port, 65535; /33 exceeds the 32 bits of an IPv4 address; "a//b" has an empty component. The typo
// row expects "heartbeat-seconds", which its own input does not contain, so a match shows that the
// message offers the right spelling.
INSTANTIATE_TEST_SUITE_P(
    Rows, CorbaSettingsTest,
    ::testing::Values(
        SettingsRow{"defaults", "<corba/>", ""},
        SettingsRow{"full", R"(<corba endpoint="giop:tcp:[::1]:7000" allow="10.0.0.0/8, ::1/128"
            naming-service="corbaloc::ns:2809/NameService" name="a/b.kind" push-timeout-ms="500"/>)",
                    ""},
        SettingsRow{"other transport", R"(<corba endpoint="giop:unix:/tmp/x"/>)",
                    "is not a TCP endpoint"},
        SettingsRow{"host name", R"(<corba endpoint="giop:tcp:rack7:5679"/>)",
                    "does not name an IPv4 or IPv6 address"},
        SettingsRow{"port", R"(<corba endpoint="giop:tcp::70000"/>)", "has a bad port"},
        SettingsRow{"network", R"(<corba allow="10.0.0.0/33"/>)", "10.0.0.0/33"},
        SettingsRow{"name", R"(<corba name="a//b"/>)", "must be components"},
        SettingsRow{"timeout", R"(<corba push-timeout-ms="0"/>)", "push-timeout-ms"},
        SettingsRow{"typo", R"(<corba heartbeat-second="5"/>)", "heartbeat-seconds"}),
    [](const ::testing::TestParamInfo<SettingsRow>& row)
    {
        std::string name = row.param.what;
        // GoogleTest accepts only letters, digits and underscores in a parameter name.
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(CorbaSettingsTest, NoElementNoService)
{
    // An absent element gives an empty optional, while the "defaults" row shows that an empty
    // <corba/> is accepted.
    EXPECT_FALSE(corba::ReadCorbaSettings(Config("<registry/>")).has_value());
}

// Collects the values of one option in the order OrbOptions gives them, since an option such as
// serverTransportRule can occur several times.
std::vector<std::string> Values(const corba::CorbaSettings& settings, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& [option, value] : corba::OrbOptions(settings))
    {
        if (option == name)
        {
            values.push_back(value);
        }
    }
    return values;
}

TEST(OrbOptionsTest, AllowedNetworksAloneReachThePort)
{
    corba::CorbaSettings settings;
    settings.allowed = {"10.1.2.3/16", "::1/128"};
    EXPECT_EQ(
        Values(settings, "serverTransportRule"),
        (std::vector<std::string>{"10.1.0.0/255.255.0.0 unix,tcp", "::1/128 unix,tcp", "* none"}));
    EXPECT_EQ(Values(corba::CorbaSettings{}, "serverTransportRule"),
              (std::vector<std::string>{"* unix,tcp"}));
}

TEST(OrbOptionsTest, EndpointAndPublishedHost)
{
    corba::CorbaSettings settings;
    settings.address = "::1";
    settings.port = 7000;
    settings.publishHost = "rack7.example.org";
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    EXPECT_EQ(Values(settings, "endPoint"), (std::vector<std::string>{"giop:tcp:[::1]:7000"}));
    EXPECT_EQ(Values(settings, "endPointPublish"),
              (std::vector<std::string>{"giop:tcp:rack7.example.org:7000"}));
    EXPECT_EQ(Values(corba::CorbaSettings{}, "endPoint"),
              (std::vector<std::string>{"giop:tcp::5679"}));
}

} // namespace
