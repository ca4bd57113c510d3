// The storage tree of a compound file, built from the directory's child and sibling links
// without recursion: every entry is placed at most once, storages deeper than the depth limit
// stay leaves, and the sibling walk keeps its own explicit stack.
#include <utility>

#include "parsers/OleCompoundReader.h"

namespace {

constexpr uint32_t kStreamType = 2;
constexpr uint32_t kRootType = 5;

// Whether a sibling link names an entry other than the root.
bool siblingLink(int32_t link, size_t count) { return link > 0 && static_cast<size_t>(link) < count; }

}  // namespace

// The members of one storage, in the order left subtree, right subtree, then the entry itself,
// followed to at most kSiblingBudget levels. An entry already placed anywhere in the tree is left
// out with its links, which ends sibling cycles and keeps shared subtrees from multiplying.
void OleCompoundReader::collectSiblings(uint32_t first, std::vector<uint8_t>& used, std::vector<uint32_t>& members,
                                        uint32_t& placed) const {
  struct Step {
    uint32_t entry;
    int32_t budget;
    uint8_t stage;  // 0 arrive, 1 left done, 2 right done
  };
  std::vector<Step> stack;
  if (used[first]) return;
  used[first] = 1;
  stack.push_back({first, kSiblingBudget, 0});
  while (!stack.empty()) {
    Step& step = stack.back();
    const OleDirectoryEntry& entry = entries_[step.entry];
    if (step.stage < 2) {
      const int32_t link = step.stage == 0 ? entry.left : entry.right;
      const int32_t budget = step.budget - 1;
      ++step.stage;
      if (budget >= 0 && siblingLink(link, entries_.size()) && !used[static_cast<uint32_t>(link)]) {
        used[static_cast<uint32_t>(link)] = 1;
        stack.push_back({static_cast<uint32_t>(link), budget, 0});
      }
      continue;
    }
    if (placed < kMaxTreeEntries) {
      members.push_back(step.entry);
      ++placed;
    }
    stack.pop_back();
  }
}

bool OleCompoundReader::buildTree() {
  if (entries_.empty() || entries_[0].type != kRootType) return false;
  OleTreeNode tree;
  tree.name = std::move(entries_[0].name);
  std::vector<uint8_t> used(entries_.size(), 0);
  used[0] = 1;
  uint32_t placed = 0;

  struct Pending {
    OleTreeNode* node;
    uint32_t entry;
    uint32_t depth;
  };
  std::vector<Pending> pending{{&tree, 0, 0}};
  std::vector<uint32_t> members;
  while (!pending.empty()) {
    const Pending current = pending.back();
    pending.pop_back();
    const uint32_t child = entries_[current.entry].child;
    if (child == 0 || child >= entries_.size() || current.depth >= kMaxTreeDepth) continue;
    members.clear();
    collectSiblings(child, used, members, placed);
    OleTreeNode& node = *current.node;
    // Each entry is placed once, so its name can move into the tree.
    for (const uint32_t id : members) {
      OleDirectoryEntry& entry = entries_[id];
      if (entry.type == kStreamType) {
        node.streams.push_back({std::move(entry.name), entry.size, entry.startSector});
      } else {
        node.children.push_back(OleTreeNode{std::move(entry.name), {}, {}});
      }
    }
    // The member lists are complete, so the children stay where they are while they fill; the
    // first child is filled first, as a depth-first build would.
    size_t storage = node.children.size();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (entries_[*it].type == kStreamType) continue;
      pending.push_back({&node.children[--storage], *it, current.depth + 1});
    }
  }
  root = std::move(tree);
  return true;
}
