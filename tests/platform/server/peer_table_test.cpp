// Admission by address: the limits per address, the trusted reserve, what a closed slot gives back.
#include "platform/server/peer_table.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace
{

using boost::asio::ip::make_address;

// Slots of ADDRESS taken until one is refused.
std::size_t TakeAll(server::PeerTable& table, const char* address, bool trusted,
                    std::vector<std::unique_ptr<server::PeerSlot>>& held)
{
    std::size_t taken = 0;
    while (auto slot = table.Admit(make_address(address), trusted))
    {
        held.push_back(std::move(slot));
        ++taken;
    }
    return taken;
}

TEST(PeerTable, EveryAddressStopsAtItsLimitAndTheReserveIsShared)
{
    server::ConnectionLimits limits;
    limits.total = 40;
    limits.reservedTrusted = 8; // 2 per address
    limits.perPeer = 4;
    limits.perTrustedPeer = 20;
    server::PeerTable table(limits);
    std::vector<std::unique_ptr<server::PeerSlot>> held;

    EXPECT_EQ(TakeAll(table, "10.0.0.1", false, held), 4u);
    // IPv6 by its /64: another host address of the same /64 is the same client.
    EXPECT_EQ(TakeAll(table, "2001:db8::1", false, held), 4u);
    EXPECT_FALSE(table.Admit(make_address("2001:db8::2"), false));
    EXPECT_TRUE(table.Admit(make_address("2001:db8:0:1::1"), false));
    // A greedy trusted address: its own limit, however much is free.
    EXPECT_EQ(TakeAll(table, "127.0.0.1", true, held), 20u);
    EXPECT_EQ(table.Connections(), 28u);
    // The open part fills up (32 of 40); then untrusted addresses are refused.
    EXPECT_EQ(TakeAll(table, "127.0.0.2", true, held), 6u);
    EXPECT_EQ(table.Connections(), 34u);
    EXPECT_FALSE(table.Admit(make_address("10.0.0.9"), false));
    // 127.0.0.2 took 4 open and 2 reserved; no address takes more than 2 of the reserve.
    EXPECT_EQ(TakeAll(table, "127.0.0.3", true, held), 2u);
    EXPECT_EQ(TakeAll(table, "127.0.0.4", true, held), 2u);
    EXPECT_EQ(table.Connections(), 38u);
    EXPECT_TRUE(table.Admit(make_address("127.0.0.5"), true));

    // Closed slots give back their address's counts and the reserve's.
    held.clear();
    EXPECT_EQ(table.Connections(), 0u);
    EXPECT_EQ(TakeAll(table, "10.0.0.1", false, held), 4u);
    EXPECT_EQ(TakeAll(table, "127.0.0.1", true, held), 20u);
}

TEST(PeerTable, EventStreamsHaveTheirOwnLimitPerAddress)
{
    server::ConnectionLimits limits;
    limits.streamsPerPeer = 1;
    limits.streamsPerTrustedPeer = 2;
    server::PeerTable table(limits);
    struct Row
    {
        const char* address;
        bool trusted;
        std::size_t streams;
    };
    for (const Row& row : {Row{"10.0.0.1", false, 1}, Row{"127.0.0.1", true, 2}})
    {
        SCOPED_TRACE(row.address);
        std::vector<std::unique_ptr<server::PeerSlot>> slots;
        std::size_t streams = 0;
        for (int i = 0; i < 4; ++i)
        {
            slots.push_back(table.Admit(make_address(row.address), row.trusted));
            ASSERT_TRUE(slots.back());
            streams += slots.back()->TakeStream() ? 1 : 0;
        }
        EXPECT_EQ(streams, row.streams);
        // A closed stream's share is free again.
        slots.front().reset();
        slots.push_back(table.Admit(make_address(row.address), row.trusted));
        EXPECT_TRUE(slots.back()->TakeStream());
    }
}

} // namespace
