/*
 * Checks the header defaults and the contents of log records through the numeric IDs rather than
 * the named constants, so a changed constant shows up as a failure. It also covers `TZQMsgStruct`,
 * with its frame length check, borrowed text and stop on a null text, and the mapping between
 * object tags, names and log flags.
 */
#include "lib/primitives/MsgHeaders.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/ObjTag.h"
#include "lib/primitives/TZQMsgStruct.h"

namespace {

TEST(MsgHeaders, IpmAndUnicastHeaders) {
  MsgStruct* m = mk_ipm_msg(5);
  MsgHdr_t* h = m->gethdr();
  EXPECT_EQ(h->getMessage(), 5u);
  EXPECT_EQ(h->getChannel(), 1u);
  EXPECT_EQ(h->getVersion(), 0x07000000u);
  // The OR is 0 only if each of the six words is 0.
  EXPECT_EQ(h->getSender() | h->getNumber() | h->getSequence() | h->getFlags() |
                h->getExtFlags() | h->getReserved(),
            0u);
  // The major is bits 8 to 15, and 5 >> 8 is 0.
  EXPECT_EQ(h->getMajor(), 0u);
  EXPECT_FALSE(h->isError());
  delete m;

  MsgStruct* u = mk_ucast_msg(2056, 7);
  EXPECT_EQ(u->gethdr()->getMessage(), 2056u);
  EXPECT_EQ(u->gethdr()->getChannel(), 3u);
  EXPECT_EQ(u->gethdr()->getSender(), 7u);
  EXPECT_EQ(u->gethdr()->getVersion(), 0x07000000u);
  delete u;
}

TEST(MsgHeaders, LogRecordWithFormattedTextAndArguments) {
  // In order: flags 1 (MSGLOG_FORMAT), severity 1, object tag 3, time 1234, category 25, id 101.
  MsgStruct* m = mk_msg_log_add(nullptr, 1, 1, 3, 1234, 25, 101, "x %s", "y");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->gethdr()->getMessage(), 2056u);
  EXPECT_STREQ(m->find(21)->getstr(), "x y");
  EXPECT_EQ(m->find(23)->gets32(), 25 << 16 | 101);
  EXPECT_EQ(m->gethdr()->getFlagsBits(4096), 4096u);
  ASSERT_EQ(m->getcount(22), 1);
  EXPECT_STREQ(m->find(22)->getstr(), "y");
  EXPECT_EQ(m->find(40)->gettype(), 'C');
  EXPECT_EQ(m->find(40)->gets32(), 1);
  EXPECT_EQ(m->find(42)->gets32(), 3);
  EXPECT_EQ(m->find(27)->gets32(), 1234);
  delete m;
}

TEST(MsgHeaders, LogRecordWithNamesAndNoCategory) {
  // Flags 2 is MSGLOG_NAMES alone, so the severity and the id become texts, the format is stored
  // as it stands with both percent signs, and no argument texts are added. Category 10000 leaves
  // the header flag clear.
  MsgStruct* m = mk_msg_log_add(nullptr, 2, 2, 0, 0, 10000, 5, "plain %%s");
  EXPECT_STREQ(m->find(40)->getstr(), "WARNING");
  EXPECT_STREQ(m->find(23)->getstr(), "5");
  EXPECT_STREQ(m->find(21)->getstr(), "plain %%s");  // not formatted without bit 1
  EXPECT_EQ(m->gethdr()->getFlagsBits(4096), 0u);
  EXPECT_EQ(m->find(22), nullptr);
  delete m;
}

TEST(MsgHeaders, LogRecordKeepsFieldsAlreadyPresent) {
  MsgStruct* m = mk_ipm_msg(0);
  m->add_elem(21, "kept", 0);
  // The text already present wins over "new 3", yet the argument text "3" is still stored, because
  // ID 22 is appended to on its own.
  EXPECT_EQ(mk_msg_log_add(m, 1, 4, 0, 0, 25, 1, "new %d", 3), m);
  EXPECT_STREQ(m->find(21)->getstr(), "kept");
  EXPECT_STREQ(m->find(22)->getstr(), "3");
  delete m;
}

TEST(TZQMsgStruct, FromNetworkBufferChecksTheFrameLength) {
  struct Row {
    const char* name;
    int extra;  // buflen - strlen
    s32 rc;
  };
  // The text has 7 characters and only a length of 11, four more than the text, is accepted; 7, 12
  // and 10 each give 8.
  const Row rows[] = {{"frame matches", 4, 0}, {"frame is the text only", 0, 8}, {"frame too long", 5, 8},
                      {"frame too short", 3, 8}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char* buf = new char[16];
    std::strcpy(buf, "{\"a\":1}");
    // A non-null start value, so that the null expected after a refusal must have been written by
    // `from_nwbuffer`.
    TZQMsgStruct* m = reinterpret_cast<TZQMsgStruct*>(1);
    EXPECT_EQ(TZQMsgStruct::from_nwbuffer(m, buf, 7 + r.extra), r.rc);
    if (r.rc == 0) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->getnwmessage(), buf);
      // The message's size is that of the text, without the four extra bytes of the frame.
      EXPECT_EQ(m->getnwmessagesize(), 7);
      delete m;
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
  char text[] = "borrowed";
  // `text` is an array on the stack, so the message must be told that it only borrows it.
  TZQMsgStruct* b = new TZQMsgStruct(text, true);
  EXPECT_EQ(b->getnwmessagesize(), 8);
  delete b;  // leaves the borrowed text alone
  EXPECT_STREQ(text, "borrowed");
}

TEST(ObjTag, NamesAndFlags) {
  // Upper and lower case are treated alike; an unknown name and a null one both give OBJTAG_ERR.
  EXPECT_EQ(HXCGetObjTag("grp"), OBJTAG_GRP);
  EXPECT_EQ(HXCGetObjTag("RzM"), OBJTAG_RZM);
  EXPECT_EQ(HXCGetObjTag("xyz"), OBJTAG_ERR);
  EXPECT_EQ(HXCGetObjTag(nullptr), OBJTAG_ERR);
  EXPECT_STREQ(HXCGetObjTagStr(OBJTAG_AGT), "AGT");
  EXPECT_EQ(HXCGetObjTagStr(OBJTAG_ERR), nullptr);
  struct Row {
    u32 flags;
    obj_tag_t tag;
  };
  // Some values contain another row's bit: 0x300000 includes 0x100000 but must give RES, not GRP,
  // and 0x480000 includes 0x400000 but must give SYS, not AGT. A change to the mapping has to keep
  // the combined values ahead of the single bits.
  const Row rows[] = {{0x300000, OBJTAG_RES}, {0x100000, OBJTAG_GRP}, {0x480000, OBJTAG_SYS},
                      {0x400000, OBJTAG_AGT}, {0x8000, OBJTAG_HXC}};
  for (const Row& r : rows) EXPECT_EQ(HXCLogFlagToObjTag(r.flags), r.tag) << std::hex << r.flags;
  // This direction uses other numbers and doesn't undo the one above: 0x100000 gives GRP, and GRP
  // gives 16. A tag without a flag, such as CLU, gives 0.
  EXPECT_EQ(HXCObjTagToLogFlag(OBJTAG_GRP), 16);
  EXPECT_EQ(HXCObjTagToLogFlag(OBJTAG_SYS), 32);
  EXPECT_EQ(HXCObjTagToLogFlag(OBJTAG_AGT), 64);
  EXPECT_EQ(HXCObjTagToLogFlag(OBJTAG_RES), 8);
  EXPECT_EQ(HXCObjTagToLogFlag(OBJTAG_CLU), 0);
}

}  // namespace

namespace {

TEST(TZQMsgStructDeathTest, ANullTextStopsTheProcess) {
  // The constructor runs in a child process, which must die with the quoted words in its error
  // output.
  EXPECT_DEATH(TZQMsgStruct(nullptr, false), "ASSERTION FAILED");
}

}  // namespace
