/*
 * Stores a legacy message's attachments in order and hands them out once each, in that order.
 * LegacyIpcMessage writes each attachment's index into its pickle and, on reading, fetches the
 * attachment at the index it reads back. The set is created on the first write, and its consumed_
 * counter is the only state that reads advance.
 */
#include "ipc/pipes/message_attachment_set.h"

#include <utility>

#include "base/logging.h"

namespace dovi {

bool MessageAttachmentSet::AddAttachment(base::ScopedRefPtr<MessageAttachment> attachment,
                                         uint32_t* index) {
  // A null attachment or a kind above kMaxKnownType stores nothing and leaves `index` unchanged.
  if (!attachment || attachment->GetType() > MessageAttachment::kMaxKnownType)
    return false;
  attachments_.push_back(std::move(attachment));
  *index = static_cast<uint32_t>(attachments_.size() - 1);
  return true;
}

base::ScopedRefPtr<MessageAttachment> MessageAttachmentSet::GetAttachmentAt(uint32_t index) {
  // Attachments are consumed strictly in order, one at a time.
  if (index >= attachments_.size() || index != consumed_)
    return nullptr;
  // Only the next index succeeds: after reading 0, asking for 0 again or for 2 fails until 1 is
  // read.
  consumed_ = index + 1;
  return attachments_[index];
}

MessageAttachmentSet::~MessageAttachmentSet() {
  if (consumed_ != attachments_.size()) {
    LOG(WARNING) << "MessageAttachmentSet destroyed with unconsumed attachments: " << consumed_
                 << "/" << attachments_.size();
  }
}

bool LegacyIpcMessage::WriteAttachment(base::ScopedRefPtr<MessageAttachment> attachment) {
  if (!attachment_set_)
    attachment_set_ = base::MakeRefCounted<MessageAttachmentSet>();
  uint32_t index = 0;
  const bool added = attachment_set_->AddAttachment(std::move(attachment), &index);
  WriteInt32(added ? static_cast<int32_t>(index) : 0);
  return added;
}

bool LegacyIpcMessage::ReadAttachment(base::PickleIterator* reader,
                                      base::ScopedRefPtr<MessageAttachment>* attachment) const {
  int index = 0;
  if (!reader->ReadInt(&index))
    return false;
  if (!attachment_set_)
    return false;
  *attachment = attachment_set_->GetAttachmentAt(static_cast<uint32_t>(index));
  return static_cast<bool>(*attachment);
}

bool LegacyIpcMessage::HasAttachments() const {
  return attachment_set_ && !attachment_set_->empty();
}

}  // namespace dovi
