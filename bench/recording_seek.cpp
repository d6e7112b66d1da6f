// The recording player on a 10-minute 1920 x 1080 recording at 10 frames per second, a key frame
// every 5 seconds (JPEG tiles: a whole-screen picture, then frames of eight 128-pixel tiles;
// H.264: access units of a moving desktop, when OpenH264 is there):
//   open (one scan of the file and its index), a seek to the middle from the start, seeks to
//   20 times around the middle, and 20 seconds of playback at 8x with the worst lateness of a
//   picture against its due time.
// Usage: recording_seek [folder for the recordings]
#include <turbojpeg.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <random>
#include <vector>

#include "features/player/recording_player.h"
#include "features/session/native_decoder.h"
#include "frame_bytes.h"
#include "qcoro_wait.h"
#include "quorvan_native.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 10;
constexpr int kMinutes = 10;
constexpr int kKeyEvery = 5 * kFps;
constexpr int kFrames = kMinutes * 60 * kFps;

QImage desktop(int variant) {
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(image.rect(), QColor(40, 70, 120));
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  p.setFont(font);
  const QRect windows[] = {{40, 40, 900, 640}, {700, 120, 1000, 560}, {300 + variant % 50, 640, 1100, 400}};
  int line = variant * 7;
  for (const QRect& w : windows) {
    p.fillRect(w, QColor(250, 250, 250));
    p.setPen(QColor(20, 20, 20));
    for (int y = w.top() + 20; y < w.bottom(); y += 16) {
      ++line;
      p.drawText(w.left() + 8, y, QStringLiteral("%1 drwxr-xr-x 2 root root 4096 /usr/share/doc/lib%2").arg(line, 6).arg(line * 7919 % 100000));
    }
  }
  return image;
}

QByteArray compress(tjhandle tj, const QImage& image) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, image.constBits(), image.width(), static_cast<int>(image.bytesPerLine()), image.height(),
              TJPF_BGRX, &out, &size, TJSAMP_420, 75, TJFLAG_FASTDCT);
  QByteArray bytes(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
  tjFree(out);
  return bytes;
}

// The recording and its index (frame i at i * 100 ms), as the console writes them.
void writeRecording(const QString& path, const std::function<QByteArray(int)>& frameAt) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  QFile index(qv::RecordingIndex::pathFor(path));
  index.open(QIODevice::WriteOnly);
  index.write("{\"format\":\"quorvan-frame-index\",\"recording\":\"bench.qvrec\"}\n");
  file.write("QVR1");
  for (int i = 0; i < kFrames; ++i) {
    const QByteArray f = frameAt(i);
    index.write(QByteArray::number(file.pos()) + ' ' + QByteArray::number(i * 1000 / kFps) + (i % kKeyEvery == 0 ? " 1\n" : " 0\n"));
    QByteArray len;
    qv::test::le32(len, static_cast<uint32_t>(f.size()));
    file.write(len);
    file.write(f);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* what, const QString& path, qv::NativeH264Decoder* decoder) {
  qv::RecordingPlayer player(decoder);
  QElapsedTimer t;
  t.start();
  player.open(path);
  const double openMs = t.nsecsElapsed() / 1e6;
  const qint64 middle = player.durationMs() / 2;
  t.restart();
  qv::test::await(player.seek(middle));
  const double firstSeek = t.nsecsElapsed() / 1e6;
  std::mt19937 random(7);
  std::vector<double> seeks;
  for (int i = 0; i < 20; ++i) {
    // Back to the start between seeks, so each one restarts from its key frame.
    qv::test::await(player.seek(0));
    const qint64 target = middle + static_cast<qint64>(random() % 20000) - 10000;
    t.restart();
    qv::test::await(player.seek(target));
    seeks.push_back(t.nsecsElapsed() / 1e6);
  }
  qv::test::await(player.seek(middle));
  player.setSpeed(8);
  player.play();
  const qsizetype before = player.shownFrame();
  QTest::qWait(20000);
  player.pause();
  const qsizetype shown = player.shownFrame() - before;
  const qsizetype due = 20 * 8 * kFps;
  std::printf("%-12s open %7.1f ms | seek to middle %7.1f ms, median of 20 %7.1f ms, worst %7.1f ms | 8x for 20 s: "
              "%lld of %lld frames due, worst lateness %lld ms\n",
              what, openMs, firstSeek, median(seeks), *std::max_element(seeks.begin(), seeks.end()),
              static_cast<long long>(shown), static_cast<long long>(due), static_cast<long long>(player.worstLagMs()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  QTemporaryDir scratch;
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path();

  tjhandle tj = tjInitCompress();
  std::vector<QByteArray> keys;
  std::vector<QImage> screens;
  for (int i = 0; i < 4; ++i) {
    screens.push_back(desktop(i));
    keys.push_back(qv::test::frame(3, true, kWidth, kHeight, {{0, 0, kWidth, kHeight, compress(tj, screens.back())}}));
  }
  std::vector<QByteArray> tileFrames;
  for (int f = 0; f < 16; ++f) {
    std::vector<qv::test::Region> regions;
    for (int t = 0; t < 8; ++t) {
      const int x = ((f * 8 + t) * 5 % 14) * 128;
      const int y = ((f * 8 + t) * 3 % 8) * 128;
      regions.push_back({x, y, 128, 128, compress(tj, screens[f % 4].copy(x, y, 128, 128))});
    }
    tileFrames.push_back(qv::test::frame(3, false, kWidth, kHeight, regions));
  }
  tjDestroy(tj);
  const QString jpegPath = QDir(folder).filePath(QStringLiteral("jpeg.qvrec"));
  writeRecording(jpegPath, [&](int i) {
    return i % kKeyEvery == 0 ? keys[(i / kKeyEvery) % keys.size()] : tileFrames[i % tileFrames.size()];
  });
  measure("jpeg tiles", jpegPath, nullptr);
  QFile::remove(jpegPath);

  std::unique_ptr<qv::NativeH264Decoder> decoder = qv::NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  if (!decoder || qv_h264_enc_open(kWidth, kHeight, kFps, 2500) != 0) {
    std::printf("h264         skipped: OpenH264 is not available\n");
    return 0;
  }
  QImage canvas(kWidth, kHeight, QImage::Format_ARGB32);
  const QString h264Path = QDir(folder).filePath(QStringLiteral("h264.qvrec"));
  writeRecording(h264Path, [&](int i) {
    // A desktop with a window that moves, so every access unit carries a change.
    QPainter p(&canvas);
    p.drawImage(0, 0, screens[(i / 50) % 4]);
    p.fillRect(QRect(100 + (i * 7) % 1500, 200 + (i * 3) % 700, 200, 120), QColor(200, 40, 40));
    p.end();
    uint8_t* au = nullptr;
    int length = 0;
    const int rc = qv_h264_enc_encode(canvas.constBits(), kWidth, kHeight, i % kKeyEvery == 0 ? 1 : 0, &au, &length);
    QByteArray unit = rc == 0 ? QByteArray(reinterpret_cast<const char*>(au), length) : QByteArray();
    qv_free(au);
    return qv::test::frame(2, i % kKeyEvery == 0, kWidth, kHeight, {{0, 0, kWidth, kHeight, unit}});
  });
  qv_h264_enc_close();
  measure("h264", h264Path, decoder.get());
  QFile::remove(h264Path);
  return 0;
}
