// JSON text of nodes and notifications must parse and say what the leaf gave.
#include "platform/server/node_json.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/server/listing_shape.hpp"
#include "test_tree.hpp"

namespace
{

// Returns only the notification's own JSON. The string starts non-empty so that a function that
// overwrote its output instead of appending to it would fail the check below.
std::string NotificationJson(const mci::Notification& notification)
{
    std::string out = "ahead ";
    server::AppendNotificationJson(out, notification, notification.time.ToString());
    EXPECT_EQ(out.rfind("ahead ", 0), 0u);
    // "ahead " is six characters, so the JSON starts at index 6.
    return out.substr(6);
}

TEST(NodeJson, StringsAreEscapedAndInvalidUtf8Replaced)
{
    struct Row
    {
        std::string raw;
        std::string decoded;
    };
    // Valid sequences of two, three and four bytes pass unchanged. In the invalid rows each
    // rejected byte becomes its own U+FFFD (ef bf bd): the two bytes of the cut sequence give two,
    // the three of the surrogate give three. The nul row passes its length, 5, because a plain
    // literal would end at the nul.
    const Row rows[] = {
        {"plain", "plain"},
        {"q\"b\\s\n\t", "q\"b\\s\n\t"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
        {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Row& row : rows)
    {
        std::string out;
        server::AppendJsonString(out, row.raw);
        // With exceptions off, a syntax error yields a discarded value, so the assertion can print
        // the offending text.
        const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << out;
        EXPECT_EQ(parsed.get<std::string>(), row.decoded) << out;
    }
}

TEST(NodeJson, NotificationCarriesItsValueType)
{
    mci::Notification notification;
    notification.path = "boards/cpu1/sensors/ID_1/value";
    notification.type = 1;
    // NaN and the empty Any are here for the last branch: JSON has no number for the one and there
    // is no value for the other, so both must come out as null.
    for (const istd::Any& value : {istd::Any(72.5), istd::Any(3), istd::Any(std::string("hot")),
                                   istd::Any(std::nan("")), istd::Any()})
    {
        notification.value = value;
        const auto parsed = nlohmann::json::parse(NotificationJson(notification));
        EXPECT_EQ(parsed["path"], notification.path);
        EXPECT_EQ(parsed["type"], 1);
        EXPECT_EQ(parsed["time"], notification.time.ToString());
        // The type is tested first because any_cast throws on a mismatch. A NaN fails the second
        // half and falls through to the null check.
        if (value.type() == typeid(double) && !std::isnan(boost::any_cast<double>(value)))
        {
            EXPECT_EQ(parsed["value"], 72.5);
        }
        else if (value.type() == typeid(int))
        {
            EXPECT_EQ(parsed["value"], 3);
        }
        else if (value.type() == typeid(std::string))
        {
            EXPECT_EQ(parsed["value"], "hot");
        }
        else
        {
            EXPECT_TRUE(parsed["value"].is_null());
        }
    }
}

TEST(NodeJson, OnlyNotificationsThatNameTheirTypeHaveAnEvent)
{
    mci::Notification notification;
    notification.path = "boards/proc1";
    for (const auto& [type, name] :
         std::vector<std::pair<int, const char*>>{{mci::enums::eValueChanged, nullptr},
                                                  {mci::enums::eLimitExceeded, nullptr},
                                                  {mci::enums::eFirstOwnType, "power_down"},
                                                  {99, nullptr}})
    {
        notification.type = type;
        // Set in every round, also to nullptr, so that "power_down" does not linger into the row
        // for type 99.
        notification.event = name;
        const auto parsed = nlohmann::json::parse(NotificationJson(notification));
        EXPECT_EQ(parsed["type"], type);
        if (name == nullptr)
        {
            // Without a name the key must be absent altogether, not present with null.
            EXPECT_FALSE(parsed.contains("event")) << type;
        }
        else
        {
            EXPECT_EQ(parsed["event"], name);
        }
    }
}

TEST(NodeJson, DoublesRoundTrip)
{
    // The comparison is exact, so the text needs enough digits to parse back to the same double,
    // for very small and large exponents too.
    for (double value : {0.1, 1e-300, 123456789.125, -0.0, 1e21, 41.5})
    {
        testtree::DoubleLeaf leaf("x", 2, value);
        std::string out;
        server::NodeJsonWriter(leaf, 0).Write(out, std::numeric_limits<std::size_t>::max());
        EXPECT_EQ(nlohmann::json::parse(out)["value"].get<double>(), value) << out;
    }
}

// A leaf that may be read on an I/O thread while its board answers at once.
template <typename Leaf> class Quick : public Leaf
{
public:
    using Leaf::Leaf;
    bool AnswersAtOnce() const override { return !m_slow; }
    // Public and changeable, so a test can turn a leaf slow after it has already been listed.
    bool m_slow = false;
};

// The reference text for the tests below: with no limit on the size, a single Write must finish
// the listing.
std::string WholeJson(const mci::TreeNode& node, int depth)
{
    std::string out;
    EXPECT_EQ(
        server::NodeJsonWriter(node, depth).Write(out, std::numeric_limits<std::size_t>::max()),
        server::NodeJsonWriter::Step_e::eDone);
    return out;
}

// Written in small steps, a listing is the same text as written at once, and each step ends
// soon after the size asked.
TEST(NodeJson, StepsAddUpToTheWholeListing)
{
    testtree::Tree tree;
    const std::string whole = WholeJson(*tree.root, 64);
    ASSERT_FALSE(nlohmann::json::parse(whole, nullptr, false).is_discarded()) << whole;
    for (std::size_t step : {1, 40, 300})
    {
        server::NodeJsonWriter writer(*tree.root, 64);
        std::string out;
        std::size_t steps = 0;
        server::NodeJsonWriter::Step_e result = server::NodeJsonWriter::Step_e::eMore;
        // The bound on steps ends the loop if the writer never reports eDone; the check of result
        // after it then fails.
        while (result == server::NodeJsonWriter::Step_e::eMore && steps < whole.size())
        {
            // A fresh string per step, so its size measures that step alone.
            std::string piece;
            result = writer.Write(piece, step);
            // The size asked is a soft limit: a step of 40 may give up to 239 bytes.
            EXPECT_LT(piece.size(), step + 200) << step;
            out += piece;
            ++steps;
        }
        EXPECT_EQ(result, server::NodeJsonWriter::Step_e::eDone);
        EXPECT_EQ(out, whole) << step;
        // Follows from the bound on each piece: for 1000 bytes at step 300, two pieces under 500
        // cannot hold the whole, so more than 2 steps are needed.
        EXPECT_GT(steps, whole.size() / (step + 200)) << step;
    }
}

// A listing of leaves that answer at once is made from its shape: the same text as the writer's,
// with the values read anew each time (a read that fails too), made again once the tree below
// changed, and refused while a leaf may wait.
TEST(NodeJson, ListingShapeFollowsValuesAndTheTree)
{
    auto root = std::make_shared<ireg::RegNode>("", 0);
    auto board = root->Add(std::make_shared<ireg::RegNode>("board", 0));
    auto value = std::make_shared<Quick<testtree::DoubleLeaf>>("value", 2, 41.5);
    auto label = std::make_shared<Quick<testtree::TextLeaf>>("label", 2, "CPU \"one\"");
    board->Attach(value)->Attach(label);
    // EXPECTED is whether Append should agree to make the listing; the text is returned either
    // way.
    const auto listing = [&](bool expected = true)
    {
        std::string out;
        EXPECT_EQ(server::ListingShapes::Append(out, *root, 2, 100), expected);
        return out;
    };
    EXPECT_EQ(listing(), WholeJson(*root, 2));

    // Changed after a first listing, so text kept from that one would still show 41.5 and the old
    // label.
    value->m_value = 0.1;
    label->m_value = "two";
    EXPECT_EQ(listing(), WholeJson(*root, 2));
    // A failed read gives null plus an error text for that leaf, while the listing as a whole
    // still succeeds.
    value->m_readError = "sensor gone";
    const nlohmann::json failed = nlohmann::json::parse(listing());
    EXPECT_TRUE(failed["children"][0]["children"][0]["value"].is_null());
    EXPECT_EQ(failed["children"][0]["children"][0]["error"], "sensor gone");
    // Once the read works again, the value must return and the error key must go.
    value->m_readError.clear();
    EXPECT_EQ(listing(), WholeJson(*root, 2));

    // Added to a board that was already listed; it comes third, after value and label, hence index
    // 2 below.
    board->AddToPublished(std::make_shared<Quick<testtree::IntLeaf>>("count", 2, 3));
    const std::string grown = listing();
    EXPECT_EQ(grown, WholeJson(*root, 2));
    EXPECT_EQ(nlohmann::json::parse(grown)["children"][0]["children"][2]["value"], 3);

    // One slow leaf is enough to refuse the whole listing, so only the return value is checked
    // here.
    value->m_slow = true;
    listing(false);
}

} // namespace
