// File: ipc/pipes/message_attachment_set.h
// Attachments of legacy IPC messages: objects (handles and the like) that travel beside a
// serialized message. MessageAttachmentSet keeps them in order and hands them out strictly
// in order, once each; LegacyIpcMessage records each attachment's index in its pickle.
//
//   LegacyIpcMessage message;
//   message.WriteAttachment(attachment);          // writes index 0 into the pickle
//   base::PickleIterator reader(message);
//   base::ScopedRefPtr<MessageAttachment> out;
//   message.ReadAttachment(&reader, &out);
//
// Thread-safety: reference counts are atomic; a set is used by one thread at a time.
#ifndef IPC_PIPES_MESSAGE_ATTACHMENT_SET_H_
#define IPC_PIPES_MESSAGE_ATTACHMENT_SET_H_

#include <cstdint>
#include <vector>

#include "base/pickle.h"
#include "base/scoped_refptr.h"

namespace dovi {

class MessageAttachment : public base::RefCountedThreadSafe<MessageAttachment> {
 public:
  // The known kinds are 0 to 4.
  static constexpr uint32_t kMaxKnownType = 4;

  virtual uint32_t GetType() const = 0;

 protected:
  friend class base::RefCountedThreadSafe<MessageAttachment>;
  virtual ~MessageAttachment() = default;
};

class MessageAttachmentSet : public base::RefCountedThreadSafe<MessageAttachmentSet> {
 public:
  MessageAttachmentSet() = default;
  MessageAttachmentSet(const MessageAttachmentSet&) = delete;
  MessageAttachmentSet& operator=(const MessageAttachmentSet&) = delete;

  // Appends `attachment` and sets `index` to its place; false (nothing stored) for a kind
  // above 4.
  bool AddAttachment(base::ScopedRefPtr<MessageAttachment> attachment, uint32_t* index);
  // Attachment `index`, or null when it is past the end or not the next one to consume.
  base::ScopedRefPtr<MessageAttachment> GetAttachmentAt(uint32_t index);

  size_t size() const { return attachments_.size(); }
  bool empty() const { return attachments_.empty(); }
  uint32_t consumed() const { return consumed_; }

 private:
  friend class base::RefCountedThreadSafe<MessageAttachmentSet>;
  // Logs a warning when attachments were left unconsumed.
  ~MessageAttachmentSet();

  std::vector<base::ScopedRefPtr<MessageAttachment>> attachments_;
  uint32_t consumed_ = 0;
};

class LegacyIpcMessage : public base::Pickle {
 public:
  LegacyIpcMessage() = default;
  ~LegacyIpcMessage() override = default;

  // Adds `attachment` to the message's set and writes its index (0 when refused) into the
  // pickle. The set's answer.
  virtual bool WriteAttachment(base::ScopedRefPtr<MessageAttachment> attachment);
  // Reads an index from `reader` and the attachment there; false when the index cannot be
  // read, the message has no attachments, or the set refuses the index.
  virtual bool ReadAttachment(base::PickleIterator* reader,
                              base::ScopedRefPtr<MessageAttachment>* attachment) const;
  virtual bool HasAttachments() const;

  MessageAttachmentSet* attachment_set() const { return attachment_set_.get(); }

 private:
  base::ScopedRefPtr<MessageAttachmentSet> attachment_set_;
};

}  // namespace dovi

#endif  // IPC_PIPES_MESSAGE_ATTACHMENT_SET_H_
