/*
 * Keeps the patch machine's writable state as a tree of RwNodes and moves a cursor through it,
 * changing a node's kind only when an operation needs it. Serialized bytes stay unparsed until a
 * cursor enters, tests or merges fields, and then ConvertToMessage parses one level into a message
 * map. A field seen twice becomes an indexed repeated field, and a repeated field asked for by key
 * becomes a mapped one. The cursor keeps node_, its entry and that entry's holder so Delete can
 * unlink it, and SerializeRwNode writes the tree back out.
 */
#include "tracing/vm/rw_proto.h"

#include "tracing/encoding/proto_decoder.h"

namespace lumetra {

namespace {

constexpr uint8_t kRwLengthDelimited = 2;

RwNode* EntryOf(RbTreeNode* links) {
  return RwNode::FromLinks(links);
}

// Plain binary-tree descent by key, returning the entry node or null; the cast works because the
// links sit at the start of the entry node.
RwNode* MapFind(const RwNode* holder, uint64_t key) {
  RbTreeNode* at = holder->map.tree.root;
  while (at) {
    const uint64_t at_key = EntryOf(at)->entry.key;
    if (key == at_key)
      return EntryOf(at);
    at = key < at_key ? at->left : at->right;
  }
  return nullptr;
}

// Links |entry| into |holder|'s map; false when its key is taken.
bool LinkEntry(RwNode* holder, RwNode* entry) {
  IntrusiveTree* tree = &holder->map.tree;
  const uint64_t key = entry->entry.key;
  RbTreeNode* parent = nullptr;
  RbTreeNode** link = &tree->root;
  // Descends as MapFind does to the empty child link where the key belongs; a duplicate returns
  // before anything changes, so the caller still owns |entry|.
  while (*link) {
    parent = *link;
    const uint64_t at_key = EntryOf(parent)->entry.key;
    if (key == at_key)
      return false;
    link = key < at_key ? &parent->left : &parent->right;
  }
  RbTreeNode* links = &entry->entry.links;
  *links = RbTreeNode();
  links->parent = parent;
  *link = links;
  RbTreeInsertFixup(tree, links);
  ++holder->map.count;
  return true;
}

void UnlinkEntry(RwNode* holder, RwNode* entry) {
  RbTreeRemove(&holder->map.tree, &entry->entry.links);
  --holder->map.count;
}

void MakeMap(RwNode* node, RwNodeKind kind) {
  node->kind = kind;
  node->map = IntrusiveMap{IntrusiveTree(), 0};
}

// Moves the payload (and kind) of |from| into |to|; |from| keeps stale bytes.
void RwNodeAssign(RwNode* to, const RwNode* from) {
  // Buffers and children are not copied, only their pointers, so ownership passes to |to| and
  // |from| must not be freed deeply afterwards.
  switch (from->kind) {
    case RwNodeKind::kBytes:
      to->bytes = from->bytes;
      break;
    case RwNodeKind::kScalar:
      to->scalar = from->scalar;
      break;
    case RwNodeKind::kMapEntry:
      to->entry = from->entry;
      break;
    case RwNodeKind::kMessage:
    case RwNodeKind::kIndexedRepeatedField:
    case RwNodeKind::kMappedRepeatedField:
      to->map = from->map;
      break;
    case RwNodeKind::kEmpty:
      break;
  }
  to->kind = from->kind;
}

void ClearMergeMarks(RwNode* holder) {
  // Merge only marks the direct children of the merged node, so resetting one level of its map
  // clears every mark it set.
  for (RbTreeNode* at = RbTreeFirst(&holder->map.tree); at; at = RbTreeNext(at)) {
    if (RwNode* value = EntryOf(at)->entry.value)
      value->merge_mark = false;
  }
}

}  // namespace

// Map entries

VmStatusOr<RwNode*> RwProtoCursor::InsertMapEntry(RwNode* holder, uint64_t key, RwNode* value) {
  // Takes ownership of |value|: when the entry cannot be allocated, |value| is freed here before
  // the status is returned.
  VmStatusOr<RwNode*> entry = allocator_->AllocateMapEntryNode(key, value);
  if (!entry.ok()) {
    allocator_->FreeNode(value);
    entry.status().AddLine(VM_LINE("Failed to allocate node"));
    return entry;
  }
  // A duplicate key frees the new entry and aborts, and nothing is linked into |holder|.
  if (!LinkEntry(holder, *entry)) {
    allocator_->FreeNode(*entry);
    return VM_ABORT("Failed to insert intrusive map entry (key = %d). Duplicated key?",
                    static_cast<int>(key));
  }
  return entry;
}

VmStatusOr<RwNode*> RwProtoCursor::MakeNodeFromField(const Field& field) {
  // Varint, fixed32 and fixed64 fields become scalar nodes holding the wire type and the raw
  // value.
  if (field.type() != kRwLengthDelimited) {
    return allocator_->AllocateScalarNode(field.type(), field.as_uint64());
  }
  // The payload is copied into allocator memory so the node never points into the patch or into
  // bytes freed later; ConvertToMessage frees its source right after parsing.
  VmStatusOr<VmBytes> copy = allocator_->AllocateBytes(field.data(), field.size());
  if (!copy.ok())
    return copy.status();
  auto* data = const_cast<uint8_t*>(copy->data);
  VmStatusOr<RwNode*> node = allocator_->AllocateBytesNode(data, copy->size);
  if (!node.ok())
    allocator_->FreeBytes(data, copy->size);
  return node;
}

// Conversions

VmStatus RwProtoCursor::ConvertToMessage(RwNode* node) {
  // Messages pass through, empty nodes become empty messages, and only bytes are parsed; other
  // kinds abort.
  switch (node->kind) {
    case RwNodeKind::kMessage:
      return VmStatus::Ok();
    case RwNodeKind::kEmpty:
      MakeMap(node, RwNodeKind::kMessage);
      return VmStatus::Ok();
    case RwNodeKind::kBytes:
      break;
    default:
      return VM_ABORT("Attempted conversion to message but node has type %s",
                      RwNodeKindName(node->kind));
  }
  // Fields are gathered in a stack node so any failure can drop them with DeleteChildren while
  // |node| keeps its bytes unchanged.
  RwNode parsed;  // holds the new map until every field is in
  MakeMap(&parsed, RwNodeKind::kMessage);
  ProtoDecoder decoder(node->bytes.data, static_cast<size_t>(node->bytes.size));
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    VmStatusOr<RwNode*> value = MakeNodeFromField(field);
    if (!value.ok()) {
      allocator_->DeleteChildren(&parsed);
      return value.status().AddLine(VM_NO_MESSAGE());
    }
    // The first occurrence of an id is stored as a single value, and a second one turns it into an
    // indexed repeated field at index count. For example, if field 3 appears as A, B, C, then A is
    // stored, B turns it into {0: A} and lands at 1, and C lands at 2.
    RwNode* existing = MapFind(&parsed, field.id());
    if (!existing) {
      VmStatusOr<RwNode*> entry = InsertMapEntry(&parsed, field.id(), *value);
      if (!entry.ok()) {
        allocator_->DeleteChildren(&parsed);
        return entry.status().AddLine(VM_LINE("Insert message field (id = %u)", field.id()));
      }
      continue;
    }
    VmStatus converted = ConvertToIndexedRepeatedField(existing->entry.value);
    if (!converted.IsOk()) {
      allocator_->FreeNode(*value);
      allocator_->DeleteChildren(&parsed);
      return converted.AddLine(VM_NO_MESSAGE());
    }
    RwNode* repeated = existing->entry.value;
    const uint64_t index = repeated->map.count;
    VmStatusOr<RwNode*> entry = InsertMapEntry(repeated, index, *value);
    if (!entry.ok()) {
      allocator_->DeleteChildren(&parsed);
      return entry.status().AddLine(VM_LINE("Insert repeated field (id = %u, index = %d)",
                                            field.id(), static_cast<int>(index)));
    }
  }
  // The original bytes are freed only after the whole parse has succeeded, and then the parsed map
  // moves into |node|.
  allocator_->FreeBytes(node->bytes.data, node->bytes.size);
  RwNodeAssign(node, &parsed);
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::ConvertToIndexedRepeatedField(RwNode* node) {
  switch (node->kind) {
    case RwNodeKind::kIndexedRepeatedField:
      return VmStatus::Ok();
    case RwNodeKind::kEmpty:
      MakeMap(node, RwNodeKind::kIndexedRepeatedField);
      return VmStatus::Ok();
    case RwNodeKind::kMappedRepeatedField:
      return VM_ABORT(
          "Attempted \"convert to indexed repeated field\" operation but node has type %s",
          RwNodeKindName(node->kind));
    default:
      break;
  }
  // The single value becomes element 0. Both new nodes are taken before anything moves, so
  // a failure at the memory limit leaves the value where it was.
  VmStatusOr<RwNode*> element = allocator_->AllocateEmptyNode();
  if (!element.ok())
    return element.status().AddLine(VM_NO_MESSAGE());
  VmStatusOr<RwNode*> entry = allocator_->AllocateMapEntryNode(0, *element);
  if (!entry.ok()) {
    allocator_->FreeNode(*element);
    return entry.status().AddLine(VM_LINE("Failed to allocate node"));
  }
  // |node|'s old payload now belongs to |element|, so MakeMap can overwrite it; linking into the
  // fresh empty map cannot meet a duplicate.
  RwNodeAssign(*element, node);
  MakeMap(node, RwNodeKind::kIndexedRepeatedField);
  LinkEntry(node, *entry);
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::ConvertToMappedRepeatedField(RwNode* node, uint32_t key_field_id) {
  switch (node->kind) {
    case RwNodeKind::kMappedRepeatedField:
      return VmStatus::Ok();
    case RwNodeKind::kEmpty:
      MakeMap(node, RwNodeKind::kMappedRepeatedField);
      return VmStatus::Ok();
    case RwNodeKind::kBytes:
    case RwNodeKind::kMessage: {
      // A single message or unparsed bytes becomes the only element, keyed by its |key_field_id|
      // field; a missing or non-scalar key aborts before anything is allocated.
      VmStatusOr<uint64_t> key = ReadScalarField(node, key_field_id);
      if (!key.ok())
        return key.status().AddLine(VM_NO_MESSAGE());
      VmStatusOr<RwNode*> element = allocator_->AllocateEmptyNode();
      if (!element.ok())
        return element.status().AddLine(VM_NO_MESSAGE());
      VmStatusOr<RwNode*> entry = allocator_->AllocateMapEntryNode(*key, *element);
      if (!entry.ok()) {
        allocator_->FreeNode(*element);
        return entry.status().AddLine(VM_LINE("Failed to allocate node"));
      }
      RwNodeAssign(*element, node);
      MakeMap(node, RwNodeKind::kMappedRepeatedField);
      LinkEntry(node, *entry);
      return VmStatus::Ok();
    }
    case RwNodeKind::kIndexedRepeatedField: {
      RwNode mapped;
      MakeMap(&mapped, RwNodeKind::kMappedRepeatedField);
      // Elements move in ascending index order and are re-keyed by their key field. With keys 7,
      // 7, 9 at indices 0, 1, 2, the result is {7: element 0, 9: element 2}, and the later
      // duplicate is freed.
      while (RbTreeNode* first = RbTreeFirst(&node->map.tree)) {
        RwNode* entry = EntryOf(first);
        UnlinkEntry(node, entry);
        VmStatusOr<uint64_t> key = ReadScalarField(entry->entry.value, key_field_id);
        // On a bad key, the failing element and those already moved are freed before the abort.
        if (!key.ok()) {
          allocator_->FreeNode(entry);
          allocator_->DeleteChildren(&mapped);
          return key.status().AddLine(VM_NO_MESSAGE());
        }
        entry->entry.key = *key;
        if (!LinkEntry(&mapped, entry))
          allocator_->FreeNode(entry);
      }
      RwNodeAssign(node, &mapped);
      return VmStatus::Ok();
    }
    default:
      return VM_ABORT("Attempted to access field as MappedRepeatedField but node has type %s",
                      RwNodeKindName(node->kind));
  }
}

VmStatusOr<uint64_t> RwProtoCursor::ReadScalarField(RwNode* node, uint32_t field_id) {
  // In a parsed message the field must be a single scalar; a field that occurred twice is an
  // indexed repeated node and aborts here.
  if (node->kind == RwNodeKind::kMessage) {
    RwNode* entry = MapFind(node, field_id);
    if (!entry) {
      return VM_ABORT("Attempted to read scalar field (id=%u) but it is not present", field_id);
    }
    const RwNode* value = entry->entry.value;
    if (value->kind != RwNodeKind::kScalar) {
      return VM_ABORT("Attempted to read scalar field (id=%u) from node with type %s", field_id,
                      RwNodeKindName(value->kind));
    }
    return value->scalar.value;
  }
  if (node->kind == RwNodeKind::kBytes) {
    // Unparsed bytes are scanned in place without converting the node, and the first occurrence of
    // the id wins.
    ProtoDecoder decoder(node->bytes.data, static_cast<size_t>(node->bytes.size));
    for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
      if (field.id() != field_id)
        continue;
      if (field.type() == kRwLengthDelimited) {
        return VM_ABORT("Attempted to length-delimited field (id=%u) as scalar", field_id);
      }
      return field.as_uint64();
    }
    return VM_ABORT("Attempted to read scalar field (id=%u) but it is not present", field_id);
  }
  return VM_ABORT("Attempted to read scalar field (id=%u) but parent node has type %s", field_id,
                  RwNodeKindName(node->kind));
}

// Lookups that create

VmStatusOr<RwNode*> RwProtoCursor::GetOrCreateField(RwNode* node, uint32_t field_id) {
  // Parses |node| if it still holds bytes, so a lookup can allocate and can fail at the memory
  // limit.
  VmStatus converted = ConvertToMessage(node);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  if (RwNode* entry = MapFind(node, field_id))
    return entry;
  // A missing field is created empty, so entering never fails for absence; the entry, not the
  // value, is returned so that callers can MoveTo it.
  VmStatusOr<RwNode*> value = allocator_->AllocateEmptyNode();
  if (!value.ok())
    return value.status().AddLine(VM_NO_MESSAGE());
  return InsertMapEntry(node, field_id, *value);
}

VmStatusOr<RwNode*> RwProtoCursor::GetOrAppendIndexedElement(RwNode* repeated, uint32_t index) {
  if (RwNode* entry = MapFind(repeated, index))
    return entry;
  // Only appends are allowed: with count 2 (indices 0 and 1), index 2 adds an element and index 3
  // aborts.
  if (index > repeated->map.count) {
    return VM_ABORT(
        "Attempted to insert repeated field at arbitrary position (only append operation is "
        "supported)");
  }
  VmStatusOr<RwNode*> value = allocator_->AllocateEmptyNode();
  if (!value.ok())
    return value.status().AddLine(VM_NO_MESSAGE());
  return InsertMapEntry(repeated, index, *value);
}

VmStatusOr<RwNode*> RwProtoCursor::GetOrCreateMappedElement(RwNode* mapped, uint64_t key) {
  if (RwNode* entry = MapFind(mapped, key))
    return entry;
  VmStatusOr<RwNode*> value = allocator_->AllocateEmptyNode();
  if (!value.ok())
    return value.status().AddLine(VM_NO_MESSAGE());
  return InsertMapEntry(mapped, key, *value);
}

// The entry and its holder are kept so that Delete can later unlink the node from its map.
void RwProtoCursor::MoveTo(RwNode* holder, RwNode* entry) {
  parent_ = holder;
  parent_map_holder_ = holder;
  entry_ = entry;
  node_ = entry->entry.value;
}

// Cursor operations

#define VM_REQUIRE_VALID_CURSOR()                            \
  do {                                                       \
    if (!node_)                                              \
      return VM_ABORT("Attempted to access invalid cursor"); \
  } while (0)

// Every operation starts with VM_REQUIRE_VALID_CURSOR. node_ is null after a non-root Delete or
// for a cursor taken from an iterator past its end, and every operation then aborts.
VmStatusOr<bool> RwProtoCursor::IsRoot() const {
  VM_REQUIRE_VALID_CURSOR();
  return parent_ == nullptr;
}

VmStatusOr<bool> RwProtoCursor::HasField(uint32_t field_id) {
  VM_REQUIRE_VALID_CURSOR();
  // Testing for a field converts the node to a message first, so even this read can parse bytes
  // and allocate, and it aborts on a scalar node.
  VmStatus converted = ConvertToMessage(node_);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  return MapFind(node_, field_id) != nullptr;
}

VmStatus RwProtoCursor::EnterField(uint32_t field_id) {
  VM_REQUIRE_VALID_CURSOR();
  VmStatusOr<RwNode*> entry = GetOrCreateField(node_, field_id);
  if (!entry.ok())
    return entry.status().AddLine(VM_NO_MESSAGE());
  // A missing field was just created empty, so these checks only refuse fields that are already
  // repeated, such as one seen twice when the bytes were parsed.
  const RwNodeKind kind = (*entry)->entry.value->kind;
  if (kind == RwNodeKind::kMappedRepeatedField) {
    return VM_ABORT(
        "Attempted to enter field (id=%u) as a simple field but it is a mapped repeated field",
        field_id);
  }
  if (kind == RwNodeKind::kIndexedRepeatedField) {
    return VM_ABORT(
        "Attempted to enter field (id=%u) as a simple field but it is an indexed repeated "
        "field",
        field_id);
  }
  MoveTo(node_, *entry);
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::EnterIndexedRepeatedField(uint32_t field_id, uint32_t index) {
  VM_REQUIRE_VALID_CURSOR();
  VmStatusOr<RwNode*> field = GetOrCreateField(node_, field_id);
  if (!field.ok())
    return field.status().AddLine(VM_NO_MESSAGE());
  RwNode* repeated = (*field)->entry.value;
  // A single existing value becomes element 0, so index 0 reaches it and index 1 appends after it.
  VmStatus converted = ConvertToIndexedRepeatedField(repeated);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  VmStatusOr<RwNode*> element = GetOrAppendIndexedElement(repeated, index);
  if (!element.ok())
    return element.status().AddLine(VM_NO_MESSAGE());
  MoveTo(repeated, *element);
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::EnterMappedRepeatedField(uint32_t field_id, uint32_t key_field_id,
                                                 uint64_t key) {
  VM_REQUIRE_VALID_CURSOR();
  VmStatusOr<RwNode*> field = GetOrCreateField(node_, field_id);
  if (!field.ok())
    return field.status().AddLine(VM_NO_MESSAGE());
  RwNode* mapped = (*field)->entry.value;
  VmStatus converted = ConvertToMappedRepeatedField(mapped, key_field_id);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  VmStatusOr<RwNode*> element = GetOrCreateMappedElement(mapped, key);
  if (!element.ok())
    return element.status().AddLine(VM_NO_MESSAGE());
  MoveTo(mapped, *element);
  return VmStatus::Ok();
}

VmStatusOr<RwProtoCursor::RepeatedFieldIterator> RwProtoCursor::IterateRepeatedField(
    uint32_t field_id) {
  VM_REQUIRE_VALID_CURSOR();
  VmStatus converted = ConvertToMessage(node_);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  RwNode* field = MapFind(node_, field_id);
  // An absent field gives an empty iterator and is not created.
  if (!field)
    return RepeatedFieldIterator(allocator_, nullptr);
  RwNode* repeated = field->entry.value;
  // An existing singular field is turned in place into a one-element indexed field, so iterating
  // changes the tree; mapped fields abort here.
  converted = ConvertToIndexedRepeatedField(repeated);
  if (!converted.IsOk())
    return converted.AddLine(VM_NO_MESSAGE());
  RbTreeNode* first = RbTreeFirst(&repeated->map.tree);
  return RepeatedFieldIterator(allocator_, first ? EntryOf(first) : nullptr);
}

RwProtoCursor::RepeatedFieldIterator& RwProtoCursor::RepeatedFieldIterator::operator++() {
  if (entry_) {
    RbTreeNode* next = RbTreeNext(&entry_->entry.links);
    entry_ = next ? EntryOf(next) : nullptr;
  }
  return *this;
}

RwProtoCursor RwProtoCursor::RepeatedFieldIterator::operator*() const {
  // Past the end, this gives a cursor with a null node, on which every operation aborts.
  return RwProtoCursor(entry_ ? entry_->entry.value : nullptr, allocator_);
}

VmStatusOr<VmScalar> RwProtoCursor::GetScalar() const {
  VM_REQUIRE_VALID_CURSOR();
  if (node_->kind != RwNodeKind::kScalar) {
    return VM_ABORT("Attempted \"get scalar\" operation but node has type %s",
                    RwNodeKindName(node_->kind));
  }
  return VmScalar{node_->scalar.wire_type, node_->scalar.value};
}

VmStatus RwProtoCursor::SetScalar(uint32_t wire_type, uint64_t value) {
  VM_REQUIRE_VALID_CURSOR();
  // Setting a scalar over bytes, a message or a repeated field aborts; only empty and scalar nodes
  // take one.
  if (node_->kind != RwNodeKind::kEmpty && node_->kind != RwNodeKind::kScalar) {
    return VM_ABORT("Attempted \"set scalar\" operation but node has type %s",
                    RwNodeKindName(node_->kind));
  }
  node_->kind = RwNodeKind::kScalar;
  node_->scalar = RwNodeScalar{wire_type, value};
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::SetBytes(const uint8_t* data, uint64_t size) {
  VM_REQUIRE_VALID_CURSOR();
  const RwNodeKind kind = node_->kind;
  if (kind != RwNodeKind::kBytes && kind != RwNodeKind::kEmpty && kind != RwNodeKind::kMessage) {
    return VM_ABORT("Attempted \"set bytes\" operation but node has type %s", RwNodeKindName(kind));
  }
  // The copy is made before the old contents go to DeleteChildren, so a failure at the memory
  // limit leaves the node as it was.
  VmStatusOr<VmBytes> copy = allocator_->AllocateBytes(data, size);
  if (!copy.ok())
    return copy.status().AddLine(VM_NO_MESSAGE());
  allocator_->DeleteChildren(node_);
  node_->kind = RwNodeKind::kBytes;
  node_->bytes = RwNodeBytes{const_cast<uint8_t*>(copy->data), copy->size};
  return VmStatus::Ok();
}

VmStatus RwProtoCursor::Merge(const uint8_t* data, uint64_t size, uint32_t flags) {
  VM_REQUIRE_VALID_CURSOR();
  const RwNodeKind kind = node_->kind;
  if (kind != RwNodeKind::kBytes && kind != RwNodeKind::kEmpty && kind != RwNodeKind::kMessage) {
    return VM_ABORT("Attempted MERGE operation but node has type %s", RwNodeKindName(kind));
  }
  // Empty input changes nothing; an empty node stays empty rather than becoming a message.
  if (size == 0)
    return VmStatus::Ok();
  VmStatus status = ConvertToMessage(node_);
  if (!status.IsOk())
    return status.AddLine(VM_NO_MESSAGE());

  ProtoDecoder decoder(data, static_cast<size_t>(size));
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    RwNode* entry = MapFind(node_, field.id());
    // With kKeepMessages, an existing field already parsed into a message is left alone and the
    // incoming one is ignored; a field still held as bytes is replaced.
    if ((flags & kKeepMessages) && entry && entry->entry.value->kind == RwNodeKind::kMessage) {
      continue;
    }
    // With kDeleteOnEmpty, an empty length-delimited field removes the existing one; when none
    // exists, it is inserted like any other field.
    if ((flags & kDeleteOnEmpty) && field.type() == kRwLengthDelimited && field.size() == 0 &&
        entry) {
      UnlinkEntry(node_, entry);
      allocator_->FreeNode(entry);
      continue;
    }
    VmStatusOr<RwNode*> value = MakeNodeFromField(field);
    if (!value.ok()) {
      status = value.status().AddLine(VM_NO_MESSAGE());
      break;
    }
    if (!entry) {
      VmStatusOr<RwNode*> inserted = InsertMapEntry(node_, field.id(), *value);
      if (!inserted.ok()) {
        status = inserted.status().AddLine(VM_NO_MESSAGE());
        break;
      }
      (*value)->merge_mark = true;
      continue;
    }
    RwNode* stored = entry->entry.value;
    if (stored->kind == RwNodeKind::kMappedRepeatedField) {
      allocator_->FreeNode(*value);
      status = VM_ABORT("Merge operation of mapped repeated field is not supported (field id = %u)",
                        field.id());
      break;
    }
    // A second occurrence in |data| turns the value this merge wrote into element 0 of an indexed
    // field, so a stored 3 = old merged with 3:p, 3:q ends as [p, q].
    if (stored->merge_mark) {
      VmStatus converted = ConvertToIndexedRepeatedField(stored);
      if (!converted.IsOk()) {
        allocator_->FreeNode(*value);
        status = converted.AddLine(VM_NO_MESSAGE());
        break;
      }
    }
    if (stored->kind == RwNodeKind::kIndexedRepeatedField) {
      // A repeated field from before this merge loses its old elements on the first incoming
      // occurrence, so a stored [a, b] merged with 5:x, 5:y ends holding x then y.
      if (!stored->merge_mark) {
        allocator_->DeleteChildren(stored);
        stored->merge_mark = true;
      }
      // A failed append fails the merge: the element is not silently dropped.
      VmStatusOr<RwNode*> appended = InsertMapEntry(stored, stored->map.count, *value);
      if (!appended.ok()) {
        status = appended.status().AddLine(VM_NO_MESSAGE());
        break;
      }
      continue;
    }
    // A singular value is replaced: the old node is freed and the entry points at the new, marked
    // one.
    allocator_->FreeNode(stored);
    (*value)->merge_mark = true;
    entry->entry.value = *value;
  }
  // Marks are cleared even after a failure so that the next Merge treats these values as old;
  // fields applied before the failure stay applied.
  ClearMergeMarks(node_);
  return status;
}

VmStatus RwProtoCursor::Delete() {
  VM_REQUIRE_VALID_CURSOR();
  // A cursor without a parent has no entry to unlink, so its node is only emptied in place and
  // stays usable.
  if (!parent_) {
    allocator_->DeleteChildren(node_);
    node_->kind = RwNodeKind::kEmpty;
    return VmStatus::Ok();
  }
  UnlinkEntry(parent_map_holder_, entry_);
  allocator_->FreeNode(entry_);
  node_ = parent_ = parent_map_holder_ = entry_ = nullptr;
  return VmStatus::Ok();
}

#undef VM_REQUIRE_VALID_CURSOR

// RwProto

RwProto::~RwProto() {
  allocator_->DeleteChildren(&root_);
}

// Serialization

namespace {

void SerializeFields(const RwNode& message, ProtoMessage* out);

void SerializeField(uint32_t id, const RwNode* node, ProtoMessage* out) {
  if (!node)
    return;
  // Empty nodes and bare map entries write nothing, so a field that was entered but never written
  // leaves no trace in the output.
  switch (node->kind) {
    case RwNodeKind::kEmpty:
    case RwNodeKind::kMapEntry:
      return;
    case RwNodeKind::kScalar:
      // Wire type 1 is written as fixed64, 5 as fixed32 with the value cut to 32 bits, and every
      // other type as a varint.
      if (node->scalar.wire_type == 1) {
        out->AppendFixed64(id, node->scalar.value);
      } else if (node->scalar.wire_type == 5) {
        out->AppendFixed32(id, static_cast<uint32_t>(node->scalar.value));
      } else {
        out->AppendVarInt(id, node->scalar.value);
      }
      return;
    case RwNodeKind::kBytes:
      out->AppendBytes(id, node->bytes.data, static_cast<uint32_t>(node->bytes.size));
      return;
    case RwNodeKind::kMessage:
      SerializeFields(*node, out->BeginNestedMessage(id));
      return;
    case RwNodeKind::kIndexedRepeatedField:
    case RwNodeKind::kMappedRepeatedField:
      // Each element is written as its own field with the same id in ascending key order; for a
      // mapped field, this is the order of the key values.
      for (RbTreeNode* at = RbTreeFirst(&node->map.tree); at; at = RbTreeNext(at)) {
        SerializeField(id, EntryOf(at)->entry.value, out);
      }
      return;
  }
}

void SerializeFields(const RwNode& message, ProtoMessage* out) {
  for (RbTreeNode* at = RbTreeFirst(&message.map.tree); at; at = RbTreeNext(at)) {
    const RwNode* entry = EntryOf(at);
    SerializeField(static_cast<uint32_t>(entry->entry.key), entry->entry.value, out);
  }
}

}  // namespace

// The root's fields go straight into |message| rather than into a nested field. Unparsed root
// bytes are already serialized fields and are appended raw, and any other root kind writes
// nothing.
void SerializeRwNode(const RwNode& root, ProtoMessage* message) {
  switch (root.kind) {
    case RwNodeKind::kMessage:
      SerializeFields(root, message);
      return;
    case RwNodeKind::kBytes:
      if (root.bytes.size)
        message->AppendRawBytes(root.bytes.data, root.bytes.size);
      return;
    default:
      return;
  }
}

}  // namespace lumetra
