// The tree's structure: order, refusals, lookup, factory.
#include "platform/mci/tree_node.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"
#include "platform/mci/factory.hpp"

namespace
{

using mci::TreeNode;

std::shared_ptr<TreeNode> MakeNode(const std::string& name)
{
    return std::make_shared<TreeNode>(name, 0);
}

class RefusingNode : public TreeNode
{
public:
    RefusingNode(std::string name, bool accept) : TreeNode(std::move(name), 0), m_accept(accept) {}
    bool Init() override { return m_accept; }

private:
    bool m_accept;
};

TEST(TreeNode, AttachChainsOnTheParentAndAddReturnsTheChild)
{
    auto root = MakeNode("");
    auto boards = MakeNode("boards");
    EXPECT_EQ(root->Attach(boards), root);
    auto cpu = boards->Add(MakeNode("cpu1"));
    EXPECT_EQ(cpu->GetName(), "cpu1");
    boards->Attach(MakeNode("zz"))->Attach(MakeNode("aa"));

    std::vector<std::string> names;
    for (const auto& child : boards->GetChildren())
    {
        names.push_back(child->GetName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cpu1", "zz", "aa"}));
    EXPECT_EQ(cpu->GetPath(), "boards/cpu1");
    EXPECT_EQ(cpu->GetParent(), boards.get());
    EXPECT_EQ(root->GetPath(), "");
}

TEST(TreeNode, DuplicateOrMisplacedChildIsRefused)
{
    auto root = MakeNode("");
    auto boards = root->Add(MakeNode("boards"));
    auto first = boards->Add(MakeNode("cpu1"));
    try
    {
        boards->Add(MakeNode("cpu1"));
        FAIL() << "duplicate accepted";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string(e.what()).find("boards"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cpu1"), std::string::npos) << e.what();
    }
    ASSERT_EQ(boards->GetChildren().size(), 1u);
    EXPECT_EQ(boards->GetChild("cpu1"), first);

    // A node in two places would have two paths.
    EXPECT_THROW(root->Add(first), std::exception);
    EXPECT_THROW(root->Add(MakeNode("a/b")), std::exception);
    EXPECT_THROW(root->Add(MakeNode("")), std::exception);
}

// A node with many children finds each by name and refuses a taken name, whether it was built or
// added to once published; the order of addition stays.
TEST(TreeNode, LargeNodeFindsEveryChildAndRefusesTakenNames)
{
    for (const bool published : {false, true})
    {
        SCOPED_TRACE(published ? "added to once published" : "built");
        auto root = MakeNode("");
        auto sensors = root->Add(MakeNode("sensors"));
        std::vector<std::shared_ptr<TreeNode>> added;
        for (int i = 0; i < 100; ++i)
        {
            auto child = MakeNode("ID_" + std::to_string(i));
            added.push_back(published ? sensors->AddToPublished(child) : sensors->Add(child));
        }
        EXPECT_EQ(sensors->GetChildren(), added);
        for (int i : {0, 14, 15, 16, 99})
        {
            EXPECT_EQ(sensors->GetChild("ID_" + std::to_string(i)), added[i]) << i;
        }
        EXPECT_EQ(root->Find("sensors/ID_42"), added[42]);
        EXPECT_EQ(sensors->GetChild("ID_100"), nullptr);
        EXPECT_THROW(sensors->Add(MakeNode("ID_7")), istd::Exception);
        EXPECT_THROW(sensors->Add(MakeNode("ID_99")), istd::Exception);
        EXPECT_EQ(sensors->GetChildren().size(), 100u);
    }
}

// Taking a child out of a large published node moves the ones after it: each is still found and
// still taken, and the removed name is free again.
TEST(TreeNode, LargeNodeFindsItsChildrenAfterOneIsRemoved)
{
    auto sensors = MakeNode("sensors");
    for (int i = 0; i < 40; ++i)
    {
        sensors->AddToPublished(MakeNode("ID_" + std::to_string(i)));
    }
    const auto last = sensors->GetChild("ID_39");
    ASSERT_TRUE(sensors->RemoveFromPublished("ID_20"));
    EXPECT_EQ(sensors->GetChild("ID_20"), nullptr);
    EXPECT_EQ(sensors->GetChild("ID_39"), last);
    EXPECT_EQ(sensors->GetChild("ID_21")->GetName(), "ID_21");
    EXPECT_THROW(sensors->AddToPublished(MakeNode("ID_39")), istd::Exception);
    const auto again = sensors->AddToPublished(MakeNode("ID_20"));
    EXPECT_EQ(sensors->GetChild("ID_20"), again);
    EXPECT_EQ(sensors->GetChildren().back(), again);
}

TEST(TreeNode, EmptyChildIsIgnored)
{
    auto root = MakeNode("");
    EXPECT_EQ(root->Attach(nullptr), root);
    EXPECT_EQ(root->Add(nullptr), nullptr);
    EXPECT_TRUE(root->GetChildren().empty());
}

TEST(TreeNode, FindWalksComponents)
{
    auto root = MakeNode("");
    auto leaf = root->Add(MakeNode("a"))->Add(MakeNode("b"))->Add(MakeNode("c"));
    root->Add(MakeNode("ab"));

    struct Row
    {
        std::string relPath;
        std::shared_ptr<TreeNode> expected;
    };
    const Row rows[] = {
        {"a/b/c", leaf},
        {"/a/b/c/", leaf},
        {"a//b/c", leaf},
        {"", root},
        {"a/b/x", nullptr},
        {"a/b/c/d", nullptr},
        {"a/", root->GetChild("a")},
        {"ab", root->GetChild("ab")},
        {"a/../a", nullptr},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(root->Find(row.relPath), row.expected) << row.relPath;
    }
    EXPECT_EQ(root->GetChild("a")->Find("b/c"), leaf);
}

TEST(TreeNode, ChildOutlivingItsParentHasNoDanglingParent)
{
    std::shared_ptr<TreeNode> child;
    {
        auto root = MakeNode("");
        child = root->Add(MakeNode("a"))->Add(MakeNode("b"));
    }
    // Its parent "a" is still owned by nobody but was freed with the root; the path must not
    // walk freed memory (the sanitizer builds catch it).
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(child->GetPath(), "");
}

// Paths are kept once read: a subtree built bottom up and read on the way, then hung below a
// new parent, and a subtree whose parent dies, must show where they are now.
TEST(TreeNode, KeptPathFollowsTheNodeWhenItsSubtreeMoves)
{
    auto sensor = MakeNode("ID_1");
    auto value = sensor->Add(MakeNode("value"));
    EXPECT_EQ(value->GetPath(), "value");
    auto board = MakeNode("cpu1");
    board->Add(MakeNode("sensors"))->Add(sensor);
    EXPECT_EQ(value->GetPath(), "sensors/ID_1/value");
    EXPECT_EQ(sensor->GetPath(), "sensors/ID_1");

    auto root = MakeNode("");
    root->Add(MakeNode("boards"))->Add(board);
    EXPECT_EQ(value->GetPath(), "boards/cpu1/sensors/ID_1/value");
    EXPECT_EQ(board->GetPath(), "boards/cpu1");
    // A sibling added later still gets its own path, and reading it does not disturb the others.
    auto limit = sensor->Add(MakeNode("hnr"));
    EXPECT_EQ(limit->GetPath(), "boards/cpu1/sensors/ID_1/hnr");
    EXPECT_EQ(value->GetPath(), "boards/cpu1/sensors/ID_1/value");

    root.reset(); // "boards" dies with it: cpu1 becomes the top of its own tree
    EXPECT_EQ(board->GetPath(), "");
    EXPECT_EQ(value->GetPath(), "sensors/ID_1/value");
}

// First reads from several threads at once build each path once and agree on it.
TEST(TreeNode, PathsReadConcurrentlyAgree)
{
    auto root = MakeNode("");
    auto boards = root->Add(MakeNode("boards"));
    std::vector<std::shared_ptr<TreeNode>> leaves;
    for (int b = 0; b < 20; ++b)
    {
        auto sensors = boards->Add(MakeNode("b" + std::to_string(b)))->Add(MakeNode("sensors"));
        for (int s = 0; s < 20; ++s)
        {
            leaves.push_back(sensors->Add(MakeNode("ID_" + std::to_string(s))));
        }
    }
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    for (auto& out : seen)
    {
        threads.emplace_back(
            [&leaves, &out]
            {
                for (const auto& leaf : leaves)
                {
                    out.push_back(leaf->GetPath());
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (std::size_t i = 0; i < leaves.size(); ++i)
    {
        const std::string expected =
            "boards/b" + std::to_string(i / 20) + "/sensors/ID_" + std::to_string(i % 20);
        for (const auto& out : seen)
        {
            ASSERT_EQ(out[i], expected);
        }
    }
}

// Boards that answer after the start join a tree the server is reading: readers see each list
// whole, in order, growing, and find every node once it was added (clean under ThreadSanitizer).
TEST(TreeNode, AddToPublishedWhileOthersReadShowsWholeListsInOrder)
{
    auto root = MakeNode("");
    auto boards = root->Add(MakeNode("boards"));
    boards->Add(MakeNode("b0"));
    constexpr int c_boards = 200;
    std::atomic<bool> done{false};
    std::atomic<bool> disorder{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
    {
        readers.emplace_back(
            [&]
            {
                std::size_t seen = 0;
                while (!done.load())
                {
                    const auto& children = boards->GetChildren();
                    for (std::size_t i = 0; i < children.size(); ++i)
                    {
                        disorder = disorder || children[i]->GetName() != "b" + std::to_string(i) ||
                                   children[i]->GetPath() != "boards/b" + std::to_string(i);
                    }
                    disorder = disorder || children.size() < seen ||
                               !root->Find("boards/b" + std::to_string(children.size() - 1));
                    seen = children.size();
                }
            });
    }
    for (int b = 1; b < c_boards; ++b)
    {
        auto board = MakeNode("b" + std::to_string(b));
        board->Add(MakeNode("sensors"));
        boards->AddToPublished(board);
    }
    done = true;
    for (auto& reader : readers)
    {
        reader.join();
    }
    EXPECT_FALSE(disorder.load());
    ASSERT_EQ(boards->GetChildren().size(), static_cast<std::size_t>(c_boards));
    EXPECT_EQ(root->Find("boards/b199/sensors")->GetPath(), "boards/b199/sensors");
    EXPECT_THROW(boards->AddToPublished(MakeNode("b7")), istd::Exception);
    boards->Add(MakeNode("late")); // after the first, Add takes the same way
    EXPECT_EQ(boards->GetChildren().back()->GetName(), "late");

    // Nodes that both added after publication go in one release.
    root->AddToPublished(MakeNode("fans"));
    std::weak_ptr<TreeNode> watched = boards;
    boards.reset();
    root.reset();
    EXPECT_TRUE(watched.expired());
}

// Boards that leave at a reload: readers see each list whole, before or after, and a reader that
// still holds a removed node keeps it and its path.
TEST(TreeNode, RemoveFromPublishedWhileOthersReadKeepsTheRemovedNodeForItsHolders)
{
    auto root = MakeNode("");
    auto boards = root->Add(MakeNode("boards"));
    constexpr int c_boards = 100;
    for (int b = 0; b < c_boards; ++b)
    {
        boards->Add(MakeNode("b" + std::to_string(b)))->Add(MakeNode("sensors"));
    }
    const std::shared_ptr<TreeNode> held = root->Find("boards/b0/sensors");
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    std::atomic<bool> broken{false};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                const auto& children = boards->GetChildren();
                for (const auto& child : children)
                {
                    broken = broken || child->GetPath() != "boards/" + child->GetName();
                }
            }
        });
    for (int b = 0; b < c_boards; b += 2)
    {
        EXPECT_TRUE(boards->RemoveFromPublished("b" + std::to_string(b)));
    }
    done = true;
    reader.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(boards->GetChildren().size(), static_cast<std::size_t>(c_boards / 2));
    EXPECT_EQ(boards->GetChildren().front()->GetName(), "b1");
    EXPECT_FALSE(root->Find("boards/b0"));
    EXPECT_FALSE(boards->RemoveFromPublished("b0")) << "already gone";
    EXPECT_EQ(held->GetPath(), "boards/b0/sensors");
    boards->AddToPublished(MakeNode("b0")); // its name is free again
    EXPECT_TRUE(root->Find("boards/b0"));
}

TEST(TreeNode, DefaultLeafGivesNoValueAndRefusesWrites)
{
    auto root = MakeNode("");
    auto node = root->Add(MakeNode("c"));
    int i = 7;
    double d = 1;
    std::string s = "x";
    EXPECT_EQ(node->OnGet(&i, 0, 1), 0u);
    EXPECT_EQ(node->OnGet(&d, 0, 1), 0u);
    EXPECT_EQ(node->OnGet(&s, 0, 1), 0u);
    EXPECT_THROW(node->OnSet(&i, 0, 1), mci::NotWritable);
    EXPECT_THROW(root->Set(2.0, 0, "c"), mci::NotWritable);
    EXPECT_THROW(root->Set(2, 0, "missing"), std::exception);
}

TEST(Factory, DropsNodeWhoseInitFails)
{
    auto kept = mci::factory::Create<RefusingNode, mci::LocalNodeStructure>("kept", true);
    auto dropped = mci::factory::Create<RefusingNode, mci::LocalNodeStructure>("gone", false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetName(), "kept");
    EXPECT_FALSE(dropped);

    auto root = MakeNode("");
    root->Attach(kept)->Attach(dropped);
    EXPECT_EQ(root->GetChildren().size(), 1u);
}

// Leaves made in one allocation: in order, without those refusing Init, each found as itself,
// and the pack kept whole while any of them is held.
TEST(Factory, PackedNodesShareOneAllocationAndFindThemselves)
{
    auto root = MakeNode("");
    auto sensor = root->Add(MakeNode("ID_1"));
    const char* names[] = {"value", "gone", "units"};
    for (auto& leaf : mci::factory::CreatePack<RefusingNode, 3>(
             [&names](std::size_t i) { return RefusingNode(names[i], i != 1); }))
    {
        EXPECT_EQ(sensor->Attach(leaf), sensor);
    }
    ASSERT_EQ(sensor->GetChildren().size(), 2u);
    const std::shared_ptr<TreeNode> value = sensor->GetChildren()[0];
    std::shared_ptr<TreeNode> units = sensor->GetChildren()[1];
    EXPECT_EQ(units->GetName(), "units");
    EXPECT_EQ(units->GetPath(), "ID_1/units");
    EXPECT_EQ(value->SharedSelf(), value);
    EXPECT_EQ(value->Find(""), value);
    EXPECT_EQ(root->Find("ID_1/units"), units);

    const std::weak_ptr<TreeNode> watch = units;
    units.reset();
    root.reset();
    sensor.reset();
    EXPECT_FALSE(watch.expired()); // VALUE still holds the pack
    EXPECT_EQ(value->GetParent(), nullptr);
    EXPECT_EQ(value->SharedSelf(), nullptr); // outside a tree a packed node has no count of its own
}

} // namespace
