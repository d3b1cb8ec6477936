// Node handles: lookup errors, typed access, dump text.
#include "platform/mci/node.hpp"

#include <gtest/gtest.h>

#include "platform/ireg/reg_node.hpp"
#include "platform/mci/factory.hpp"
#include "tests/fakes/reg_leaves.hpp"

namespace
{

using fakes::DoubleLeaf;

// A text leaf without a setter: writing it is refused by the registry itself.
class TextLeaf : public ireg::RegNode
{
public:
    // The 2 does not include the writable flag: the dump filtered by that flag leaves this leaf
    // out.
    TextLeaf(std::string name, std::string text)
        : ireg::RegNode(std::move(name), 2), m_text(std::move(text))
    {
    }
    using ireg::RegNode::OnGet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeText; }
    // Only the std::string form is overridden; the using-declaration keeps the other overloads
    // visible, which this one would hide.
    std::size_t OnGet(std::string* value, std::size_t, std::size_t) const override
    {
        *value = m_text;
        return 1;
    }
    std::string m_text;
};

struct Tree
{
    // The root's name is empty, so paths start at "boards".
    std::shared_ptr<mci::TreeNode> root = std::make_shared<ireg::RegNode>("", 0);
    std::shared_ptr<DoubleLeaf> temp = std::make_shared<DoubleLeaf>("temp", 6, 41.5);
    std::shared_ptr<DoubleLeaf> volt = std::make_shared<DoubleLeaf>("volt", 2, 1.25);
    std::shared_ptr<TextLeaf> name = std::make_shared<TextLeaf>("name", "abcdefghij");

    Tree()
    {
        // Add returns the child and Attach the parent, so this chain ends at cpu1, and both Attach
        // calls below hang their nodes under cpu1 as siblings.
        auto board = root->Add(std::make_shared<ireg::RegNode>("boards", 0))
                         ->Add(std::make_shared<ireg::RegNode>("cpu1", 0));
        board->Attach(name)->Attach(std::make_shared<ireg::RegNode>("sensors", 0));
        board->GetChild("sensors")->Attach(temp)->Attach(volt);
    }
};

TEST(Node, MissingNodeThrowsWithItsPath)
{
    Tree tree;
    mci::Node root(tree.root, mci::c_noRelPath);
    try
    {
        // The lookup itself throws, before the node is used, and the message holds the whole path
        // and not just the missing part.
        root["boards"]["cpu2"];
        FAIL() << "no exception";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "No such node: boards/cpu2");
    }
    EXPECT_THROW(mci::Node(tree.root, "boards/cpu1/nothing"), std::exception);
    EXPECT_EQ(mci::Node(tree.root, "boards/cpu1/sensors/temp").GetTreeNode(), tree.temp);
}

TEST(Node, GetValueAndSetGoThroughTheLeaf)
{
    Tree tree;
    mci::Node temp = mci::Node(tree.root, mci::c_noRelPath)["boards"]["cpu1"]["sensors"]["temp"];
    double value = 0;
    ASSERT_TRUE(temp.GetValue(value, 0));
    EXPECT_EQ(value, 41.5);
    temp.Set(60.25, 0);
    ASSERT_TRUE(temp.GetValue(value, 0));
    EXPECT_EQ(value, 60.25);

    int wrongType = 0;
    // A double leaf is not converted to int; a wrong type gives false, not an exception.
    EXPECT_FALSE(temp.GetValue(wrongType, 0));
    mci::Node name(tree.root, "boards/cpu1/name");
    EXPECT_THROW(name.Set(std::string("x"), 0), mci::NotWritable);
    EXPECT_EQ(temp.GetPath(), "boards/cpu1/sensors/temp");
}

TEST(Node, DumpSubTreeIndentsAndShowsLeafValues)
{
    Tree tree;
    // Makes reading this leaf fail; the dump must show the error in place of the value and still
    // finish.
    tree.volt->m_readError = "sensor gone";
    mci::Node root(tree.root, mci::c_noRelPath);
    // A depth of -1 sets no limit. The unnamed root gets no line, so its children start without
    // indentation.
    EXPECT_EQ(root.DumpSubTree(-1, 0, mci::c_defMaxValueLen),
              "boards\n"
              "  cpu1\n"
              "    name = abcdefghij\n"
              "    sensors\n"
              "      temp = 41.5\n"
              "      volt = <error: sensor gone>\n");
}

TEST(Node, DumpSubTreeHonoursDepthFlagsAndWidth)
{
    Tree tree;
    mci::Node board(tree.root, "boards/cpu1");
    // Depth 1 means the node and its direct children. The width cuts values only: "abcdefghij"
    // becomes "abcd", but the longer name "sensors" stays whole.
    EXPECT_EQ(board.DumpSubTree(1, 0, 4), "cpu1\n  name = abcd\n  sensors\n");
    EXPECT_EQ(board.DumpSubTree(0, 0, 80), "cpu1\n");
    // Only writable leaves; containers stay for the structure.
    EXPECT_EQ(board.DumpSubTree(-1, mci::c_flagWritable, 80), "cpu1\n  sensors\n    temp = 41.5\n");
    // The root counts as level 0 although it prints nothing, so depth 1 ends at "boards".
    EXPECT_EQ(mci::Node(tree.root, mci::c_noRelPath).DumpSubTree(1, 0, 80), "boards\n");
}

// Made in steps, a dump is the same text as made at once, each step ending at the first line
// past the size asked.
TEST(Node, SubTreeDumpInStepsIsTheWholeDump)
{
    Tree tree;
    const std::string whole = mci::Node(tree.root, mci::c_noRelPath).DumpSubTree(-1, 0, 80);
    for (std::size_t step : {1, 10, 1000})
    {
        mci::SubTreeDump dump(tree.root, -1, 0, 80);
        std::string out;
        bool more = true;
        for (std::size_t steps = 0; more && steps <= whole.size(); ++steps)
        {
            std::string piece;
            more = dump.Next(piece, step);
            EXPECT_TRUE(!more || piece.size() >= step) << step;
            out += piece;
        }
        EXPECT_EQ(out, whole) << step;
    }
}

} // namespace
