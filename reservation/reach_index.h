#pragma once
// For the range tables: the largest end among the ranges that start at or
// before a point, so "does any range contain [s, e]" is one descent instead
// of a walk over every range ending after e. A treap ordered by (start, end,
// owner), each node carrying the largest end of its subtree.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

namespace calvane {

class ReachIndex {
 public:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // start, end, owner

  void insert(const Key& key) {
    auto node = std::make_unique<Node>(key, random_());
    auto [less, rest] = split(std::move(root_), key);
    root_ = merge(merge(std::move(less), std::move(node)), std::move(rest));
  }

  // Removes the range of that key if present; never allocates.
  void erase(const Key& key) {
    auto [less, rest] = split(std::move(root_), key);
    auto [equal, greater] = splitAfter(std::move(rest), key);
    root_ = merge(std::move(less), std::move(greater));
  }

  // The largest end among ranges starting at or before `point`.
  std::optional<std::uint32_t> reachFrom(std::uint32_t point) const {
    std::optional<std::uint32_t> best;
    auto take = [&](std::uint32_t v) { best = best ? std::max(*best, v) : v; };
    for (const Node* n = root_.get(); n != nullptr;) {
      if (std::get<0>(n->key) <= point) {
        if (n->left) take(n->left->reach);
        take(std::get<1>(n->key));
        n = n->right.get();
      } else {
        n = n->left.get();
      }
    }
    return best;
  }

  bool empty() const { return !root_; }

 private:
  struct Node {
    Node(const Key& k, std::uint32_t p) : key(k), priority(p), reach(std::get<1>(k)) {}
    Key key;
    std::uint32_t priority;
    std::uint32_t reach;  // largest end in this subtree
    std::unique_ptr<Node> left, right;
  };
  using Ptr = std::unique_ptr<Node>;

  static void update(Node* n) {
    n->reach = std::get<1>(n->key);
    if (n->left) n->reach = std::max(n->reach, n->left->reach);
    if (n->right) n->reach = std::max(n->reach, n->right->reach);
  }

  // (keys < key, keys >= key)
  static std::pair<Ptr, Ptr> split(Ptr n, const Key& key) {
    if (!n) return {nullptr, nullptr};
    if (n->key < key) {
      auto [l, r] = split(std::move(n->right), key);
      n->right = std::move(l);
      update(n.get());
      return {std::move(n), std::move(r)};
    }
    auto [l, r] = split(std::move(n->left), key);
    n->left = std::move(r);
    update(n.get());
    return {std::move(l), std::move(n)};
  }

  // (keys <= key, keys > key)
  static std::pair<Ptr, Ptr> splitAfter(Ptr n, const Key& key) {
    if (!n) return {nullptr, nullptr};
    if (!(key < n->key)) {
      auto [l, r] = splitAfter(std::move(n->right), key);
      n->right = std::move(l);
      update(n.get());
      return {std::move(n), std::move(r)};
    }
    auto [l, r] = splitAfter(std::move(n->left), key);
    n->left = std::move(r);
    update(n.get());
    return {std::move(l), std::move(n)};
  }

  static Ptr merge(Ptr a, Ptr b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) {
      a->right = merge(std::move(a->right), std::move(b));
      update(a.get());
      return a;
    }
    b->left = merge(std::move(a), std::move(b->left));
    update(b.get());
    return b;
  }

  Ptr root_;
  std::minstd_rand random_{0x5eed};
};

}  // namespace calvane
