#include "features/session/frame_decoder.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <optional>
#include <vector>

#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

namespace {

// A key frame needs only its first region; a changed-region frame needs all of them.
QList<DirtyRegion> picturesOf(const ScreenFrame& frame) {
  if (frame.keyFrame && !frame.regions.isEmpty()) {
    return {frame.regions.first()};
  }
  return frame.regions;
}

// The regions are split into contiguous runs of about equal compressed size, one job per pool
// thread, awaited in order.
std::vector<QFuture<QList<QImage>>> startDecoding(const QList<DirtyRegion>& regions) {
  std::vector<QFuture<QList<QImage>>> jobs;
  if (regions.isEmpty()) {
    return jobs;
  }
  QThreadPool* pool = pictureDecodingPool();
  const qsizetype count = std::min<qsizetype>(regions.size(), pool->maxThreadCount());
  qsizetype totalBytes = 0;
  for (const DirtyRegion& r : regions) {
    totalBytes += r.data().size();
  }
  qsizetype begin = 0;
  qsizetype bytesSoFar = 0;
  for (qsizetype job = 1; job <= count; ++job) {
    qsizetype end = begin;
    const qsizetype goal = totalBytes * job / count;
    // Every run takes at least one region and leaves at least one for each run after it.
    while (end < regions.size() - (count - job) && (end == begin || bytesSoFar < goal)) {
      bytesSoFar += regions[end].data().size();
      ++end;
    }
    if (job == count) {
      end = regions.size();
    }
    jobs.push_back(QtConcurrent::run(pool, [run = regions.mid(begin, end - begin)] {
      QList<QImage> out;
      out.reserve(run.size());
      for (const DirtyRegion& r : run) {
        out.append(decodePicture(r.data()));
      }
      return out;
    }));
    begin = end;
  }
  return jobs;
}

// Touches nothing of its decoder once started: the pipeline may go while the pool works.
QCoro::Task<QList<QImage>> awaitJobs(std::vector<QFuture<QList<QImage>>> jobs) {
  QList<QImage> pictures;
  for (QFuture<QList<QImage>>& job : jobs) {
    pictures.append(co_await job);
  }
  co_return pictures;
}

QCoro::Task<QList<QImage>> decodeAccessUnit(NativeH264Decoder* decoder, ScreenFrame frame) {
  if (frame.regions.isEmpty() || !decoder) {
    co_return QList<QImage>{};
  }
  const QByteArrayView unit = frame.regions.first().data();
  auto decoding = decoder->decode(QByteArray::fromRawData(unit.data(), unit.size()));
  std::optional<QImage> picture = co_await std::move(decoding);
  if (!picture || picture->isNull()) {
    co_return QList<QImage>{};
  }
  co_return QList<QImage>{std::move(*picture)};
}

}  // namespace

QCoro::Task<QList<QImage>> PoolPictureDecoder::decode(ScreenFrame frame) {
  // The jobs are on the pool before the first suspension, so the caller's next frame can start.
  return awaitJobs(startDecoding(picturesOf(frame)));
}

QCoro::Task<QList<QImage>> H264FrameDecoder::decode(ScreenFrame frame) {
  return decodeAccessUnit(_decoder, std::move(frame));
}

}  // namespace qv
