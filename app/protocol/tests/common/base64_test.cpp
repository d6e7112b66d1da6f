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
  for (int size : {0, 1, 2, 3, 4, 5, 100, 65536, 65537}) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes) b = static_cast<char>(QRandomGenerator::global()->generate());
    const QByteArray text = bytes.toBase64();
    EXPECT_EQ(decodeBase64(std::string_view(text.constData(), text.size())), bytes) << size;
  }
}

// Long texts go through a vector path in blocks of 32 characters: every byte value in every
// place of a block, and at the edges of the blocks, must be read as the scalar table reads it.
TEST(Base64, EveryByteInEveryPlaceOfALongText) {
  QByteArray bytes(150, Qt::Uninitialized);
  for (char& b : bytes) b = static_cast<char>(QRandomGenerator::global()->generate());
  const QByteArray text = bytes.toBase64();  // 200 characters, no padding
  ASSERT_EQ(text.size(), 200);
  for (int place : {0, 1, 5, 15, 16, 17, 30, 31, 32, 33, 63, 64, 100, 150, 155, 160, 199}) {
    for (int value = 0; value < 256; ++value) {
      QByteArray changed = text;
      changed[place] = static_cast<char>(value);
      // The URL-safe letters stand for the standard ones.
      QByteArray standard = changed;
      standard.replace('-', '+').replace('_', '/');
      const auto qt = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
      const std::optional<QByteArray> expected =
          qt ? std::optional<QByteArray>(*qt) : std::nullopt;
      ASSERT_EQ(decodeBase64(std::string_view(changed.constData(), changed.size())), expected)
          << "byte " << value << " at " << place;
    }
  }
}
