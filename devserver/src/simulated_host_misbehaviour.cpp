// What a misbehaving host sends on purpose, each kind once in a session. Server's thread.
#include "simulated_host.h"

#include <QDateTime>
#include <QDebug>
#include <QUuid>
#include <QtEndian>

#include <cstdint>

#include "codecs/file_transfer_codec.h"

namespace qv::devserver {

namespace {

// A small real JPEG whose frame header (SOF) is rewritten to claim another size: the decoder
// believes the header and sizes its picture by it.
QByteArray withClaimedSize(QByteArray jpeg, int side) {
  for (qsizetype i = 2; i + 8 < jpeg.size(); ++i) {
    const auto marker = static_cast<uchar>(jpeg[i + 1]);
    if (static_cast<uchar>(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
      jpeg[i + 5] = jpeg[i + 7] = static_cast<char>(side >> 8);
      jpeg[i + 6] = jpeg[i + 8] = static_cast<char>(side & 0xFF);
      break;
    }
  }
  return jpeg;
}

QImage solidPicture(int side, QColor colour) {
  QImage picture(side, side, QImage::Format_RGB32);
  picture.fill(colour);
  return picture;
}

// `count` rectangles of `side` pixels laid over the screen row by row, starting over when full.
QRect cell(int index, int side, QSize screen) {
  const int columns = std::max(1, screen.width() / side);
  const int rows = std::max(1, screen.height() / side);
  return QRect((index % columns) * side, ((index / columns) % rows) * side, side, side);
}

// The ["<base64>"] argument list of a relay message whose bytes are `prefix` followed by zero
// bytes up to `total`, written without ever holding the zeros: Base64 of three zero bytes is
// "AAAA".
QByteArray base64ArgumentsPaddedWithZeros(QByteArray prefix, qint64 total) {
  while (prefix.size() % 3 != 0 && prefix.size() < total) prefix.append('\0');
  const qint64 zeroGroups = std::max<qint64>(0, (total - prefix.size()) / 3);
  QByteArray arguments;
  arguments.reserve(4 + (prefix.size() / 3 + zeroGroups) * 4 + 4);
  arguments += "[\"";
  arguments += prefix.toBase64();
  arguments += QByteArray(zeroGroups * 4, 'A');
  arguments += "\"]";
  return arguments;
}

}  // namespace

QSize SimulatedHost::_misbehaviourScreen() {
  return _display ? _display->screenSize(_monitor) : _desktop.monitorSize(_monitor);
}

bool SimulatedHost::_misbehavesOnSessionHub() const {
  return _misbehaviour == Misbehaviour::manyKeys || _misbehaviour == Misbehaviour::chatFlood;
}

bool SimulatedHost::_misbehavesOnRelay() const {
  return _misbehaviour != Misbehaviour::none && _misbehaviour != Misbehaviour::hugeMonitorCount &&
         !_misbehavesOnSessionHub();
}

void SimulatedHost::_misbehaveOnSessionHub() {
  if (!_sessionCode) return;
  qInfo().noquote() << "devserver:" << _deviceId
                    << "misbehaves:" << misbehaviourName(_misbehaviour);
  if (_misbehaviour == Misbehaviour::manyKeys) _sendManyKeys();
  if (_misbehaviour == Misbehaviour::chatFlood) _floodChat();
}

void SimulatedHost::_misbehaveOnRelay() {
  if (!_sessionCode || !_streaming) return;
  qInfo().noquote() << "devserver:" << _deviceId
                    << "misbehaves:" << misbehaviourName(_misbehaviour);
  switch (_misbehaviour) {
    case Misbehaviour::pictureBomb:
      _sendPictureBomb();
      break;
    case Misbehaviour::tooManyRegions:
      _sendTooManyRegions();
      break;
    case Misbehaviour::hugeMessage:
      _sendHugeMessages();
      break;
    case Misbehaviour::outOfOrderChunks:
      _sendOutOfOrderChunks();
      break;
    case Misbehaviour::endlessOffers:
      _sendEndlessOffers();
      break;
    default:
      break;
  }
}

// Frames sent on purpose go beside the acknowledged window: how the console treats them must not
// stall the normal stream.
void SimulatedHost::_sendPictureBomb() {
  const QSize screen = _misbehaviourScreen();
  const auto jpeg = _jpeg.encode(solidPicture(16, Qt::red), QRect(0, 0, 16, 16), 80);
  if (!jpeg) return;
  const QByteArray bomb = withClaimedSize(*jpeg, kBombClaimedSide);
  QList<FrameRegion> regions;
  for (int i = 0; i < kBombRegions; ++i)
    regions.append(FrameRegion{cell(i, 128, screen).intersected(QRect(QPoint(), screen)), bomb});
  _sendOnRelay(QStringLiteral("ReceiveFrame"),
               writeFrame(screen.width(), screen.height(), FrameCodec::jpeg, false, regions));
}

void SimulatedHost::_sendTooManyRegions() {
  const QSize screen = _misbehaviourScreen();
  const auto jpeg = _jpeg.encode(solidPicture(16, Qt::darkCyan), QRect(0, 0, 16, 16), 80);
  if (!jpeg) return;
  QList<FrameRegion> regions;
  regions.reserve(misbehaviourScale.regions);
  for (int i = 0; i < misbehaviourScale.regions; ++i)
    regions.append(FrameRegion{cell(i, 16, screen), *jpeg});
  _sendOnRelay(QStringLiteral("ReceiveFrame"),
               writeFrame(screen.width(), screen.height(), FrameCodec::jpeg, false, regions));
}

// A real key frame of the screen whose picture is followed by zero bytes up to the size; a
// decoder stops at the picture's end marker, so a console that takes the message shows it.
void SimulatedHost::_sendHugeMessages() {
  if (!_rawToRelay) return;
  // A real display's picture belongs to the capture library; a plain one of its size will do.
  QImage picture = _display ? QImage(_misbehaviourScreen(), QImage::Format_RGB32)
                            : _desktop.render(_monitor, QDateTime::currentDateTime());
  if (_display) picture.fill(Qt::darkGray);
  const auto jpeg = _jpeg.encode(picture, picture.rect(), jpegQuality());
  if (!jpeg) return;
  for (const qint64 messageBytes : std::as_const(misbehaviourScale.hugeMessageBytes)) {
    // Base64 makes four characters of three bytes; the rest of the message is a few dozen. A
    // multiple of three comes out of the padding exactly.
    qint64 frameBytes = std::max<qint64>(messageBytes / 4 * 3, 64 + jpeg->size());
    frameBytes += (3 - frameBytes % 3) % 3;
    const qint64 regionBytes = frameBytes - 16 - 12;
    QByteArray head = writeFrame(picture.width(), picture.height(), FrameCodec::jpeg, true,
                                 {FrameRegion{picture.rect(), *jpeg}});
    // The region's length field names the padded length.
    auto* length = reinterpret_cast<uchar*>(head.data()) + 16 + 8;
    qToLittleEndian<quint32>(static_cast<quint32>(std::min<qint64>(regionBytes, UINT32_MAX)),
                             length);
    _rawToRelay(QStringLiteral("ReceiveFrame"), base64ArgumentsPaddedWithZeros(head, frameBytes));
  }
}

// Written by hand: building an object this large as a JSON value costs what it is meant to cost
// the console.
void SimulatedHost::_sendManyKeys() {
  if (!_rawToSession) return;
  QByteArray arguments = "[{\"sessionCode\":\"" + _sessionCode->toUtf8() +
                         "\",\"count\":" + QByteArray::number(_monitorCount);
  arguments.reserve(arguments.size() + qsizetype(misbehaviourScale.keys) * 12 + 4);
  for (int i = 0; i < misbehaviourScale.keys; ++i) {
    arguments += ",\"k";
    arguments += QByteArray::number(i).rightJustified(6, '0');
    arguments += "\":0";
  }
  arguments += "}]";
  _rawToSession(QStringLiteral("MonitorsAvailable"), arguments);
}

void SimulatedHost::_sendOutOfOrderChunks() {
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  _sendFileMessage(
      FileMessage::offer(FileDirection::toClient, QStringLiteral("out-of-order.txt"), 11, id));
  _sendFileMessage(FileMessage::chunk(id, 1, "SECOND"));
  _sendFileMessage(FileMessage::chunk(id, 0, "FIRST"));
  _sendFileMessage(FileMessage::complete(id));
}

void SimulatedHost::_sendEndlessOffers() {
  for (int i = 0; i < misbehaviourScale.offers; ++i) {
    _sendFileMessage(FileMessage::offer(FileDirection::toClient,
                                        QStringLiteral("offer-%1.bin").arg(i + 1), 1024 * 1024,
                                        QUuid::createUuid().toString(QUuid::WithoutBraces)));
  }
}

void SimulatedHost::_floodChat() {
  if (!_toSession) return;
  auto say = [this](const QString& text) {
    Json message;
    message["sessionCode"] = _sessionCode->toStdString();
    message["operatorId"] = nullptr;
    message["username"] = nullptr;
    message["message"] = text.toStdString();
    message["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    _toSession(QStringLiteral("ChatMessageReceived"), Json::array({message}));
  };
  for (int i = 0; i < misbehaviourScale.chatMessages; ++i)
    say(QStringLiteral("پیام %1 از %2").arg(i + 1).arg(misbehaviourScale.chatMessages));
  // Words, so that the long one wraps as text would.
  const QByteArray phrase = "support chat text پیام طولانی ";
  QByteArray longText;
  longText.reserve(misbehaviourScale.longChatBytes + phrase.size());
  while (longText.size() + phrase.size() <= misbehaviourScale.longChatBytes) longText += phrase;
  longText += QByteArray(misbehaviourScale.longChatBytes - longText.size(), 'x');
  say(QString::fromUtf8(longText));
}

}  // namespace qv::devserver
