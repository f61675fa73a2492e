/*
 * Tests the intrusive list and red-black tree through an Item that embeds one node of each kind.
 * The Item is recovered from a node pointer by subtracting the member's offset. The tree tests use
 * their own ordered insert, check the red-black rules and parent links with CheckSubtree, and
 * compare the in-order walk with the expected values. The last test replays 20 seeded random
 * rounds against a std::multiset.
 */
#include "tracing/base/intrusive.h"

#include <stddef.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

struct Item {
  int value = 0;
  IntrusiveListNode link;
  RbTreeNode node;
};

Item* FromLink(IntrusiveListNode* link) {
  // Steps back from the member's address by its offset to reach the enclosing Item.
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(link) - offsetof(Item, link));
}
Item* FromNode(RbTreeNode* node) {
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(node) - offsetof(Item, node));
}

std::vector<int> ListValues(const IntrusiveList& list) {
  std::vector<int> values;
  for (IntrusiveListNode* n = list.head; n; n = n->next)
    values.push_back(FromLink(n)->value);
  return values;
}

TEST(IntrusiveListTest, PushEraseAndPop) {
  Item a{1}, b{2}, c{3};
  IntrusiveList list;
  // Each push returns the previous head: null for the first push, then a's link.
  EXPECT_EQ(nullptr, IntrusiveListPushFront(&list, &a.link));
  EXPECT_EQ(&a.link, IntrusiveListPushFront(&list, &b.link));
  IntrusiveListPushFront(&list, &c.link);
  EXPECT_EQ((std::vector<int>{3, 2, 1}), ListValues(list));
  EXPECT_EQ(3u, list.count);
  // Erasing the middle of 3, 2, 1 returns b's predecessor c and relinks a behind c.
  EXPECT_EQ(&c.link, IntrusiveListErase(&list, &b.link));
  EXPECT_EQ((std::vector<int>{3, 1}), ListValues(list));
  EXPECT_EQ(&c.link, a.link.prev);
  EXPECT_EQ(&a.link, IntrusiveListPopFront(&list));
  EXPECT_EQ((std::vector<int>{1}), ListValues(list));
  EXPECT_EQ(1u, list.count);
  EXPECT_EQ(nullptr, a.link.prev);
  // a is now the head with no predecessor, so erase returns null and empties the list.
  EXPECT_EQ(nullptr, IntrusiveListErase(&list, &a.link));
  EXPECT_EQ(nullptr, list.head);
  EXPECT_EQ(0u, list.count);
}

// Links |item| as a leaf at its ordered place and repairs the tree.
void Insert(IntrusiveTree* tree, Item* item) {
  // Clears stale links and colour left over from an earlier round or removal.
  item->node = RbTreeNode();
  RbTreeNode* parent = nullptr;
  RbTreeNode** slot = &tree->root;
  while (*slot) {
    parent = *slot;
    // Equal values go right, so a duplicate would land after the existing ones in order.
    slot = item->value < FromNode(parent)->value ? &parent->left : &parent->right;
  }
  item->node.parent = parent;
  item->node.colour = kRbRed;
  *slot = &item->node;
  RbTreeInsertFixup(tree, &item->node);
}

// Checks the red-black rules and parent links; returns the black height, -1 when broken.
int CheckSubtree(const RbTreeNode* node, const RbTreeNode* parent) {
  // Null leaves count as one black level, so a single black node has height 2.
  if (!node)
    return 1;
  if (node->parent != parent)
    return -1;
  if (node->colour == kRbRed && ((node->left && node->left->colour == kRbRed) ||
                                 (node->right && node->right->colour == kRbRed))) {
    return -1;
  }
  const int left = CheckSubtree(node->left, node);
  const int right = CheckSubtree(node->right, node);
  if (left < 0 || left != right)
    return -1;
  return left + (node->colour == kRbBlack ? 1 : 0);
}

std::vector<int> InOrder(const IntrusiveTree& tree) {
  std::vector<int> values;
  for (RbTreeNode* n = RbTreeFirst(&tree); n; n = RbTreeNext(n))
    values.push_back(FromNode(n)->value);
  return values;
}

TEST(IntrusiveTreeTest, AscendingInsertsStayBalancedAndOrdered) {
  std::vector<Item> items(7);
  IntrusiveTree tree;
  // Ascending keys would turn a plain search tree into a chain. Here each insert lands at the
  // rightmost leaf and forces fixups.
  for (int i = 0; i < 7; ++i) {
    items[i].value = i + 1;
    Insert(&tree, &items[i]);
  }
  EXPECT_EQ(kRbBlack, tree.root->colour);
  EXPECT_GT(CheckSubtree(tree.root, nullptr), 0);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), InOrder(tree));
}

TEST(IntrusiveTreeTest, RemovingATwoChildNodeKeepsTheOthersInOrder) {
  std::vector<Item> items(7);
  IntrusiveTree tree;
  for (int i = 0; i < 7; ++i) {
    items[i].value = i + 1;
    Insert(&tree, &items[i]);
  }
  // After seven ascending inserts, the assertion confirms that the root has two children, so
  // removal takes the successor path.
  RbTreeNode* root = tree.root;
  ASSERT_TRUE(root->left && root->right);
  const int removed = FromNode(root)->value;
  RbTreeRemove(&tree, root);
  std::vector<int> expected;
  for (int v = 1; v <= 7; ++v) {
    if (v != removed)
      expected.push_back(v);
  }
  EXPECT_EQ(expected, InOrder(tree));
  EXPECT_GT(CheckSubtree(tree.root, nullptr), 0);
}

TEST(IntrusiveTreeTest, RandomInsertsAndRemovalsMatchAnOrderedSet) {
  std::mt19937 random(1234);
  std::vector<Item> items(400);
  for (size_t i = 0; i < items.size(); ++i)
    items[i].value = static_cast<int>(i);
  for (int round = 0; round < 20; ++round) {
    IntrusiveTree tree;
    std::multiset<int> reference;
    std::vector<Item*> present;
    std::vector<Item*> absent;
    for (Item& item : items)
      absent.push_back(&item);
    std::shuffle(absent.begin(), absent.end(), random);
    for (int step = 0; step < 600; ++step) {
      // Inserts when the tree is empty, removes when every item is present, and otherwise inserts
      // about two times in three.
      const bool insert = present.empty() || (!absent.empty() && random() % 3 != 0);
      if (insert) {
        Item* item = absent.back();
        absent.pop_back();
        Insert(&tree, item);
        reference.insert(item->value);
        present.push_back(item);
      } else {
        const size_t index = random() % present.size();
        Item* item = present[index];
        present.erase(present.begin() + static_cast<ptrdiff_t>(index));
        RbTreeRemove(&tree, &item->node);
        // find followed by erase removes exactly one matching entry from the multiset.
        reference.erase(reference.find(item->value));
        absent.push_back(item);
      }
      // Checking after every step lets a failure name the round and step that broke the tree.
      ASSERT_GT(CheckSubtree(tree.root, nullptr), 0) << "round " << round << " step " << step;
      if (tree.root) {
        ASSERT_EQ(kRbBlack, tree.root->colour);
      }
    }
    EXPECT_EQ(std::vector<int>(reference.begin(), reference.end()), InOrder(tree));
  }
}

}  // namespace
}  // namespace lumetra
