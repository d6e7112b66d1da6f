// The recording player on a 10-minute 1920 x 1080 recording with a key frame every 5 seconds
// (JPEG tiles at 10 frames per second: a whole-screen picture, then frames of eight 128-pixel
// tiles; H.264 at the host's 15 frames per second: access units of a moving desktop, when
// OpenH264 is there; the console asks for a key frame every 5 seconds while it records H.264):
//   open (one scan of the file and its index), the first picture (as the player page shows it),
//   a seek from there to the middle, to the frame before the middle's next key frame (the most
//   frames to decode), seeks to 20 times around the middle, and 20 seconds of playback at 8x
//   with the worst lateness of a picture against its due time.
// Usage: recording_seek [folder for the recordings: kept there and reused by the next run]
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
#include "features/session/stream_memory.h"
#include "frame_bytes.h"
#include "qcoro_wait.h"
#include "quorvan_native.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kMinutes = 10;
constexpr int kKeySeconds = 5;

struct Shape {
  int fps;
  int keyEvery() const { return kKeySeconds * fps; }
  int frames() const { return kMinutes * 60 * fps; }
};
constexpr Shape kJpeg{10};
constexpr Shape kH264{15};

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
void writeRecording(const QString& path, Shape shape, const std::function<QByteArray(int)>& frameAt) {
  const QString indexPath = qv::RecordingIndex::pathFor(path);
  if (QFile::exists(path) && QFile::exists(indexPath)) {
    return;
  }
  // Under other names until whole, so a run cut short leaves nothing to reuse.
  QFile file(path + QStringLiteral(".part"));
  file.open(QIODevice::WriteOnly);
  QFile index(indexPath + QStringLiteral(".part"));
  index.open(QIODevice::WriteOnly);
  index.write("{\"format\":\"quorvan-frame-index\",\"recording\":\"bench.qvrec\"}\n");
  file.write("QVR1");
  for (int i = 0; i < shape.frames(); ++i) {
    const QByteArray f = frameAt(i);
    index.write(QByteArray::number(file.pos()) + ' ' + QByteArray::number(i * 1000 / shape.fps) +
                (i % shape.keyEvery() == 0 ? " 1\n" : " 0\n"));
    QByteArray len;
    qv::test::le32(len, static_cast<uint32_t>(f.size()));
    file.write(len);
    file.write(f);
  }
  file.close();
  index.close();
  QFile::remove(path);
  QFile::remove(indexPath);
  file.rename(path);
  index.rename(indexPath);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* what, const QString& path, Shape shape, qv::NativeH264Decoder* decoder) {
  qv::RecordingPlayer player(decoder);
  QElapsedTimer t;
  t.start();
  player.open(path);
  const double openMs = t.nsecsElapsed() / 1e6;
  t.restart();
  qv::test::await(player.seek(0));
  const double firstPicture = t.nsecsElapsed() / 1e6;
  const qint64 middle = player.durationMs() / 2;
  t.restart();
  qv::test::await(player.seek(middle));
  const double firstSeek = t.nsecsElapsed() / 1e6;
  qv::test::await(player.seek(0));
  t.restart();
  qv::test::await(player.seek(middle + static_cast<qint64>(shape.keyEvery() - 1) * 1000 / shape.fps));
  const double farthest = t.nsecsElapsed() / 1e6;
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
  const qsizetype due = 20 * 8 * shape.fps;
  std::printf("%-12s open %6.1f ms, first picture %6.1f ms | seek to middle %6.1f ms, %d frames past a key %6.1f ms, "
              "median of 20 %6.1f ms, worst %6.1f ms | 8x for 20 s: %lld of %lld frames due, worst lateness %lld ms\n",
              what, openMs, firstPicture, firstSeek, shape.keyEvery() - 1, farthest, median(seeks),
              *std::max_element(seeks.begin(), seeks.end()),
              static_cast<long long>(shown), static_cast<long long>(due), static_cast<long long>(player.worstLagMs()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  qv::keepStreamBuffersMapped();  // as the console's executable does at start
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
  const QString jpegPath = QDir(folder).filePath(QStringLiteral("jpeg-%1fps.qvrec").arg(kJpeg.fps));
  writeRecording(jpegPath, kJpeg, [&](int i) {
    const int key = kJpeg.keyEvery();
    return i % key == 0 ? keys[(i / key) % keys.size()] : tileFrames[i % tileFrames.size()];
  });
  measure("jpeg tiles", jpegPath, kJpeg, nullptr);

  std::unique_ptr<qv::NativeH264Decoder> decoder = qv::NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  if (!decoder || qv_h264_enc_open(kWidth, kHeight, kH264.fps, 2500) != 0) {
    std::printf("h264         skipped: OpenH264 is not available\n");
    return 0;
  }
  QImage canvas(kWidth, kHeight, QImage::Format_ARGB32);
  const QString h264Path = QDir(folder).filePath(QStringLiteral("h264-%1fps.qvrec").arg(kH264.fps));
  writeRecording(h264Path, kH264, [&](int i) {
    const bool key = i % kH264.keyEvery() == 0;
    // A desktop with a window that moves, so every access unit carries a change.
    QPainter p(&canvas);
    p.drawImage(0, 0, screens[(i / kH264.keyEvery()) % 4]);
    p.fillRect(QRect(100 + (i * 7) % 1500, 200 + (i * 3) % 700, 200, 120), QColor(200, 40, 40));
    p.end();
    uint8_t* au = nullptr;
    int length = 0;
    const int rc = qv_h264_enc_encode(canvas.constBits(), kWidth, kHeight, key ? 1 : 0, &au, &length);
    QByteArray unit = rc == 0 ? QByteArray(reinterpret_cast<const char*>(au), length) : QByteArray();
    qv_free(au);
    return qv::test::frame(2, key, kWidth, kHeight, {{0, 0, kWidth, kHeight, unit}});
  });
  qv_h264_enc_close();
  measure("h264", h264Path, kH264, decoder.get());
  return 0;
}
