#include "features/session/frame_decoder.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <optional>
#include <vector>

#include "codecs/flow_control.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

namespace {

// One picture to decode: a region (which keeps its frame's bytes alive), the size its header
// must state and the codec its frame names, whose reader alone may read it.
struct PictureJob {
  DirtyRegion region;
  QSize size;
  FrameCodec codec;
};

// A key frame needs only its first region, which holds the whole screen; a changed-region frame
// needs its last kMaxTiles regions (the composition would evict the older ones unseen, so they
// are not decoded). Every picture must be exactly as large as the rectangle it fills.
QList<PictureJob> picturesOf(const ScreenFrame& frame, qsizetype& skipped) {
  skipped = 0;
  if (!pictureSizeAllowed(frame.width, frame.height)) {
    return {};
  }
  if (frame.keyFrame && !frame.regions.isEmpty()) {
    return {PictureJob{frame.regions.first(), QSize(frame.width, frame.height), frame.codec}};
  }
  skipped = std::max<qsizetype>(0, frame.regions.size() - kMaxTiles);
  QList<PictureJob> jobs;
  jobs.reserve(frame.regions.size() - skipped);
  for (qsizetype i = skipped; i < frame.regions.size(); ++i) {
    const DirtyRegion& r = frame.regions[i];
    jobs.append(PictureJob{r, QSize(r.width, r.height), frame.codec});
  }
  return jobs;
}

// The regions are split into contiguous runs of about equal compressed size, one job per pool
// thread, awaited in order.
std::vector<QFuture<QList<QImage>>> startDecoding(const QList<PictureJob>& regions) {
  std::vector<QFuture<QList<QImage>>> jobs;
  if (regions.isEmpty()) {
    return jobs;
  }
  QThreadPool* pool = pictureDecodingPool();
  const qsizetype count = std::min<qsizetype>(regions.size(), pool->maxThreadCount());
  qsizetype totalBytes = 0;
  for (const PictureJob& r : regions) {
    totalBytes += r.region.data().size();
  }
  qsizetype begin = 0;
  qsizetype bytesSoFar = 0;
  for (qsizetype job = 1; job <= count; ++job) {
    qsizetype end = begin;
    const qsizetype goal = totalBytes * job / count;
    // Every run takes at least one region and leaves at least one for each run after it.
    while (end < regions.size() - (count - job) && (end == begin || bytesSoFar < goal)) {
      bytesSoFar += regions[end].region.data().size();
      ++end;
    }
    if (job == count) {
      end = regions.size();
    }
    jobs.push_back(QtConcurrent::run(pool, [run = regions.mid(begin, end - begin)] {
      QList<QImage> out;
      out.reserve(run.size());
      for (const PictureJob& r : run) {
        out.append(decodePicture(r.codec, r.region.data(), r.size));
      }
      return out;
    }));
    begin = end;
  }
  return jobs;
}

// Touches nothing of its decoder once started: the pipeline may go while the pool works.
// `skipped` regions at the front had no picture decoded; they get null images, so the list still
// matches the frame's regions one by one.
QCoro::Task<QList<QImage>> awaitJobs(std::vector<QFuture<QList<QImage>>> jobs, qsizetype skipped) {
  QList<QImage> pictures(skipped);
  for (QFuture<QList<QImage>>& job : jobs) {
    pictures.append(co_await job);
  }
  co_return pictures;
}

QCoro::Task<QList<QImage>> decodeAccessUnit(NativeH264Decoder* decoder, ScreenFrame frame) {
  if (frame.regions.isEmpty() || !decoder) {
    co_return QList<QImage>{};
  }
  // A copy of its own: the worker may still read it after this frame is gone.
  const QByteArrayView unit = frame.regions.first().data();
  auto decoding = decoder->decode(QByteArray(unit.data(), unit.size()));
  std::optional<QImage> picture = co_await std::move(decoding);
  if (!picture || picture->isNull()) {
    co_return QList<QImage>{};
  }
  co_return QList<QImage>{std::move(*picture)};
}

}  // namespace

QCoro::Task<QList<QImage>> PoolPictureDecoder::decode(ScreenFrame frame) {
  // The jobs are on the pool before the first suspension, so the caller's next frame can start.
  qsizetype skipped = 0;
  const QList<PictureJob> jobs = picturesOf(frame, skipped);
  return awaitJobs(startDecoding(jobs), skipped);
}

QCoro::Task<QList<QImage>> H264FrameDecoder::decode(ScreenFrame frame) {
  return decodeAccessUnit(_decoder, std::move(frame));
}

}  // namespace qv
