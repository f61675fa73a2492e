// File: base/linked_list.h
//
// LinkNode is the link pair of an intrusive doubly linked list: an element embeds (or
// derives from) a LinkNode, and the list is a root node owned by the list's holder. An
// empty list's root links to itself; the first element is root.next(), the last
// root.previous(). A node in no list has both links null.
//
//   struct Waiter : base::LinkNode { ... };
//   base::LinkNode root;           // empty list
//   waiter.InsertBefore(&root);    // append
//   waiter.RemoveFromList();
//
// Thread-safety: none; the list's owner serialises access.

#ifndef BASE_LINKED_LIST_H_
#define BASE_LINKED_LIST_H_

#include "base/immediate_crash.h"

namespace base {

class LinkNode {
 public:
  // A detached node.
  LinkNode() = default;
  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;

  // Makes this node the root of an empty list (both links point to itself).
  void MakeEmptyRoot() { previous_ = next_ = this; }

  // Links this detached node into |e|'s list just before |e|. A node that is still linked
  // ends the process.
  void InsertBefore(LinkNode* e) {
    if (previous_ || next_)
      ImmediateCrash();
    next_ = e;
    previous_ = e->previous_;
    e->previous_->next_ = this;
    e->previous_ = this;
  }
  // Unlinks this node and clears both links.
  void RemoveFromList() {
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = nullptr;
    next_ = nullptr;
  }

  LinkNode* previous() const { return previous_; }
  LinkNode* next() const { return next_; }
  bool IsLinked() const { return previous_ != nullptr || next_ != nullptr; }

 private:
  LinkNode* previous_ = nullptr;
  LinkNode* next_ = nullptr;
};

}  // namespace base

#endif  // BASE_LINKED_LIST_H_
