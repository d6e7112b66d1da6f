/*
 * Checks decodeBase64 from two sides. A table fixes which spellings decode and which give nullopt,
 * and random bytes encoded by Qt must decode back to themselves. Both alphabets are read, and
 * padding may be left out but not half written.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "common/base64.h"

using namespace qv;

TEST(Base64, DecodesTableOfTexts) {
  struct Case {
    std::string text;
    std::optional<QByteArray> bytes;
  };
  const Case cases[] = {
      {"", QByteArray()},
      {"YWJj", QByteArray("abc")},
      {"YWI=", QByteArray("ab")},
      {"YWI", QByteArray("ab")},
      {"YQ==", QByteArray("a")},
      {"YQ", QByteArray("a")},
      {"AAH/", QByteArray("\x00\x01\xff", 3)},
      {"AAH_", QByteArray("\x00\x01\xff", 3)},
      {"Y", std::nullopt},
      {"YWJj!", std::nullopt},
      {"YW Jj", std::nullopt},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"not base64 at all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeBase64(c.text), c.bytes);
  }
}

TEST(Base64, AgreesWithQtOnRandomBytes) {
  // The sizes cover each remainder of a division by 3, and so each padding length: 65536 leaves 1
  // and 65537 leaves 2.
  for (int size : {0, 1, 2, 3, 4, 5, 100, 65536, 65537}) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes) b = static_cast<char>(QRandomGenerator::global()->generate());
    const QByteArray text = bytes.toBase64();
    EXPECT_EQ(decodeBase64(std::string_view(text.constData(), text.size())), bytes) << size;
  }
}
