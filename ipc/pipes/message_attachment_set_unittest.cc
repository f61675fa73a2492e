/*
 * Exercises MessageAttachmentSet and LegacyIpcMessage with TypedAttachment, whose kind is fixed at
 * construction. Kinds 0 to 4 are accepted and 5 or 7 refused. Attachments come out strictly in
 * order, once each. A set destroyed with attachments left over logs a warning, and indices written
 * into a pickle lead back to the same attachment objects.
 */
#include "ipc/pipes/message_attachment_set.h"

#include <string>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

namespace dovi {
namespace {

class TypedAttachment : public MessageAttachment {
 public:
  explicit TypedAttachment(uint32_t type) : type_(type) {}
  uint32_t GetType() const override { return type_; }

 private:
  ~TypedAttachment() override = default;
  const uint32_t type_;
};

base::ScopedRefPtr<MessageAttachment> Attachment(uint32_t type) {
  return base::MakeRefCounted<TypedAttachment>(type);
}

TEST(MessageAttachmentSetTest, KnownKindsAreAddedInOrderOthersRefused) {
  auto set = base::MakeRefCounted<MessageAttachmentSet>();
  for (uint32_t type = 0; type <= 4; ++type) {
    uint32_t index = 99;
    EXPECT_TRUE(set->AddAttachment(Attachment(type), &index));
    EXPECT_EQ(type, index);
  }
  uint32_t index = 99;
  // Kind 5 is one past kMaxKnownType: it is refused, `index` keeps 99 and nothing is stored.
  EXPECT_FALSE(set->AddAttachment(Attachment(5), &index));
  EXPECT_EQ(99u, index);
  EXPECT_EQ(5u, set->size());
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_TRUE(set->GetAttachmentAt(i));
}

TEST(MessageAttachmentSetTest, AttachmentsComeOutStrictlyInOrderOnce) {
  auto set = base::MakeRefCounted<MessageAttachmentSet>();
  uint32_t index;
  auto first = Attachment(1);
  set->AddAttachment(first, &index);
  set->AddAttachment(Attachment(2), &index);
  EXPECT_FALSE(set->GetAttachmentAt(1));  // Not before 0.
  EXPECT_EQ(0u, set->consumed());
  // The set hands back the very object that was added, so pointers compare equal.
  EXPECT_EQ(first.get(), set->GetAttachmentAt(0).get());
  EXPECT_FALSE(set->GetAttachmentAt(0));  // Not twice.
  EXPECT_TRUE(set->GetAttachmentAt(1));
  EXPECT_FALSE(set->GetAttachmentAt(2));  // Past the end.
  EXPECT_EQ(2u, set->consumed());
}

TEST(MessageAttachmentSetTest, UnconsumedAttachmentsAreReportedOnDestruction) {
  testing_support::ScopedLogCapture capture;
  {
    auto set = base::MakeRefCounted<MessageAttachmentSet>();
    uint32_t index;
    // Three are added and two consumed, so the warning reports 2/3 when the last reference goes at
    // the end of the block.
    for (int i = 0; i < 3; ++i)
      set->AddAttachment(Attachment(0), &index);
    set->GetAttachmentAt(0);
    set->GetAttachmentAt(1);
  }
  EXPECT_TRUE(capture.Contains(base::LOGGING_WARNING,
                               "MessageAttachmentSet destroyed with unconsumed attachments: 2/3"));
}

TEST(MessageAttachmentSetTest, FullyConsumedSetsLeaveNoWarning) {
  testing_support::ScopedLogCapture capture;
  {
    auto set = base::MakeRefCounted<MessageAttachmentSet>();
    uint32_t index;
    set->AddAttachment(Attachment(0), &index);
    set->GetAttachmentAt(0);
  }
  // One is added and one consumed, so consumed_ equals the size and nothing is logged.
  EXPECT_TRUE(capture.captured().empty());
}

TEST(LegacyIpcMessageTest, AttachmentIndicesTravelInThePickle) {
  LegacyIpcMessage message;
  EXPECT_FALSE(message.HasAttachments());
  auto first = Attachment(0);
  auto second = Attachment(3);
  EXPECT_TRUE(message.WriteAttachment(first));
  // The refused write still puts 0 in the pickle while storing nothing, so the three writes leave
  // indices 0, 0 and 1, and the second attachment sits at index 1.
  EXPECT_FALSE(message.WriteAttachment(Attachment(7)));  // Refused, index 0 written.
  EXPECT_TRUE(message.WriteAttachment(second));
  EXPECT_TRUE(message.HasAttachments());

  base::PickleIterator reader(message);
  base::ScopedRefPtr<MessageAttachment> out;
  ASSERT_TRUE(message.ReadAttachment(&reader, &out));
  EXPECT_EQ(first.get(), out.get());
  EXPECT_FALSE(message.ReadAttachment(&reader, &out));  // The refused one's 0, already read.
  ASSERT_TRUE(message.ReadAttachment(&reader, &out));
  EXPECT_EQ(second.get(), out.get());
  EXPECT_FALSE(message.ReadAttachment(&reader, &out));  // Nothing left to read.
}

TEST(LegacyIpcMessageTest, MessagesWithoutASetReadNothing) {
  LegacyIpcMessage message;
  // The pickle holds an index, but the message never made a set, so the read fails on the missing
  // set.
  message.WriteInt32(0);
  base::PickleIterator reader(message);
  base::ScopedRefPtr<MessageAttachment> out;
  EXPECT_FALSE(message.ReadAttachment(&reader, &out));
  EXPECT_FALSE(message.HasAttachments());
}

}  // namespace
}  // namespace dovi
