/*
 * Checks the byte layout of file transfer messages and how the decoder treats damaged ones. Each
 * message starts with a kind byte and a transfer id behind a 16-bit length; offers and chunks add
 * their own fields, with numbers in little-endian order. Exact layouts come first, then round
 * trips, then tables of broken input. Messages that are cut short or hold unknown values give
 * RangeError, while ids and names that are not UTF-8 give FormatError.
 */
#include <gtest/gtest.h>

#include "codecs/codec_errors.h"
#include "codecs/file_transfer_codec.h"
#include "fixtures.h"

using namespace qv;
using namespace qv::fixtures;

namespace {
const QString kId = "0f8fad5b-d9cb-469f-a165-70867728950e";  // 36 ASCII characters
}

TEST(FileTransferCodec, EncodesExactLayouts) {
  const QByteArray complete = FileTransferCodec::encode(FileMessage::complete(kId));
  ASSERT_EQ(complete.size(), 39);
  EXPECT_EQ(complete.left(3), bytes({2, 36, 0}));
  EXPECT_EQ(complete.mid(3), kId.toUtf8());

  // The 14 bytes around the id are kind 1, id length 2, direction 1, file size 8 and name length
  // 2.
  EXPECT_EQ(FileTransferCodec::encode(FileMessage::offer(FileDirection::toHost, "", 5, kId)).size(),
            14 + 36);

  const QByteArray chunk = FileTransferCodec::encode(FileMessage::chunk("t", 1, QByteArray(300, 'x')));
  EXPECT_EQ(chunk.left(4), bytes({1, 1, 0, 't'}));
  // After the id come the index 1 and the data length in four bytes each: 300 is 0x012C, so 44, 1,
  // 0, 0.
  EXPECT_EQ(chunk.mid(4, 8), bytes({1, 0, 0, 0, 44, 1, 0, 0}));
  EXPECT_EQ(chunk.size(), 11 + 1 + 300);

  const QByteArray empty = FileTransferCodec::encode(FileMessage::chunk("t", 0, {}));
  EXPECT_EQ(empty.size(), 12);
  EXPECT_TRUE(FileTransferCodec::decode(empty).data().isEmpty());

  // The size needs more than 32 bits, so a writer that cut it to four bytes would lose the leading
  // 1.
  const QByteArray offer =
      FileTransferCodec::encode(FileMessage::offer(FileDirection::toClient, "a.txt", 0x0102030405, "t"));
  EXPECT_EQ(offer, bytes({0, 1, 0, 't', 1, 5, 4, 3, 2, 1, 0, 0, 0, 5, 0}) + "a.txt");
}

TEST(FileTransferCodec, RoundTripsEveryKind) {
  const FileMessage messages[] = {
      FileMessage::offer(FileDirection::toClient, "گزارش ماهانه.pdf", 1LL << 33, kId),
      FileMessage::offer(FileDirection::toHost, "", 0, kId),
      FileMessage::chunk(kId, 0xFFFFFFFFu, QByteArray(65536, '\x5A')),
      FileMessage::chunk(kId, 0, {}),
      FileMessage::complete(kId),
      FileMessage::cancel(""),
  };
  for (const FileMessage& m : messages) {
    const FileMessage back = FileTransferCodec::decode(FileTransferCodec::encode(m));
    EXPECT_EQ(back, m);
    // Bytes after the end of a message are ignored, even after a chunk, whose data ends where its
    // own length says.
    EXPECT_EQ(FileTransferCodec::decode(FileTransferCodec::encode(m) + "extra"), m);
  }
}

TEST(FileTransferCodec, RejectsTableOfBrokenMessages) {
  QByteArray badDirection = FileTransferCodec::encode(FileMessage::offer(FileDirection::toHost, "a", 1, "t"));
  // Kind, two length bytes and the one-letter id fill offsets 0 to 3, which puts the direction at
  // 4.
  badDirection[4] = 2;
  QByteArray badId = FileTransferCodec::encode(FileMessage::complete("ab"));
  badId[3] = char(0xFF);
  QByteArray badName = FileTransferCodec::encode(FileMessage::offer(FileDirection::toHost, "ab", 1, "t"));
  // 0xC3 opens a two-byte UTF-8 sequence, and here the name ends before the second byte.
  badName[badName.size() - 1] = char(0xC3);
  QByteArray longChunk = FileTransferCodec::encode(FileMessage::chunk("t", 0, "abc"));
  // The length field still says 3 while two data bytes remain.
  longChunk.chop(1);
  QByteArray hugeChunk = FileTransferCodec::encode(FileMessage::chunk("t", 0, "abc"));
  // Offsets 8 to 11 hold the data length, now 4294967295; a bounds check that added an offset to
  // it in 32 bits would wrap around and pass.
  hugeChunk[8] = char(0xFF), hugeChunk[9] = char(0xFF), hugeChunk[10] = char(0xFF), hugeChunk[11] = char(0xFF);

  struct Case {
    const char* name;
    QByteArray bytes;
    bool formatError;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"type 4", bytes({4, 0, 0}), false},
      {"id length past the end", bytes({2, 5, 0, 'a'}), false},
      {"head cut", bytes({2, 0}), false},
      {"direction 2", badDirection, false},
      {"offer cut before the size", bytes({0, 0, 0, 1, 1, 2}), false},
      {"chunk data past the end", longChunk, false},
      {"chunk length 4 GiB", hugeChunk, false},
      {"transfer id not UTF-8", badId, true},
      {"file name not UTF-8", badName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.formatError) {
      EXPECT_THROW(FileTransferCodec::decode(c.bytes), FormatError);
    } else {
      EXPECT_THROW(FileTransferCodec::decode(c.bytes), RangeError);
    }
  }
}

TEST(FileTransferCodec, RefusesTextsThatDoNotFitTheirLengthField) {
  // A 16-bit length holds at most 65535, and 65536 would be written as 0.
  EXPECT_THROW(FileTransferCodec::encode(FileMessage::complete(QString(65536, 'a'))), RangeError);
  EXPECT_NO_THROW(FileTransferCodec::encode(FileMessage::complete(QString(65535, 'a'))));
}
