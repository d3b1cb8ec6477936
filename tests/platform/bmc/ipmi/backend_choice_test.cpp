// <bmc backend="ipmi"> reaches the IPMI backend through the backend factory.
#include <gtest/gtest.h>

#include "platform/bmc/backends/backends.hpp"
#include "platform/icfg/configuration.hpp"

namespace
{

TEST(IpmiBackendChoice, TheFactoryHandsTheElementToTheIpmiBackend)
{
    const auto config = icfg::Configuration::FromText(
        "<talvor>\n<bmc backend=\"ipmi\">\n<board host=\"h\" subsystem=\"proc\" id=\"1\" "
        "type=\"16\" name=\"p\"/>\n</bmc>\n</talvor>\n",
        "daemon.xml");
    try
    {
        bmc::CreateBackend(config.FindElements("bmc").front(), "/nonexistent");
        FAIL() << "a board without a password file was accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_NE(std::string(e.what()).find("daemon.xml:3: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("password-file"), std::string::npos) << e.what();
    }
}

} // namespace
