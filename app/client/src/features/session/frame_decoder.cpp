#include "features/session/frame_decoder.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <optional>
#include <vector>

#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"
#include "features/session/remote_picture.h"

namespace qv {

namespace {

// One picture to decode: a region (which keeps its frame's bytes alive), the size its header
// must state and the codec its frame names, whose reader alone may read it.
struct PictureJob {
  qsizetype index = 0;  // in the frame's regions
  DirtyRegion region;
  QSize size;
  FrameCodec codec;
};

// Pixels a changed-region frame's pictures may hold at once, as a multiple of its screen's: a
// frame covers its screen a few times over at most, and a larger pile is a broken or hostile one.
// Never below kMinFramePixels (small screens, many small regions) nor above the largest picture.
constexpr int64_t kFramePixelsPerScreen = 4;
constexpr int64_t kMinFramePixels = int64_t{2048} * 2048;

// A frame whose pictures are this small decodes on the calling thread: handing it to the pool and
// back wakes two threads, which costs more than the decoding (a typed line is a few 128-pixel
// regions, a fraction of a millisecond).
constexpr int64_t kPixelsDecodedHere = int64_t{256} * 1024;

// A key frame needs only its first region, which holds the whole screen. A changed-region frame
// needs the regions that reach the screen, newest first until the frame's pixel budget is spent
// (older ones lie under them). The frame's own size was checked when it was taken.
QList<PictureJob> picturesOf(const ScreenFrame& frame) {
  if (frame.keyFrame && !frame.regions.isEmpty()) {
    return {PictureJob{0, frame.regions.first(), QSize(frame.width, frame.height), frame.codec}};
  }
  const QRect screen(0, 0, frame.width, frame.height);
  const int64_t budget = std::clamp(kFramePixelsPerScreen * frame.width * frame.height, kMinFramePixels,
                                    kMaxPicturePixels);
  int64_t pixels = 0;
  QList<PictureJob> jobs;
  for (qsizetype i = frame.regions.size() - 1; i >= 0; --i) {
    const DirtyRegion& r = frame.regions[i];
    if (!QRect(r.x, r.y, r.width, r.height).intersects(screen)) {
      continue;
    }
    pixels += int64_t{r.width} * r.height;
    if (pixels > budget) {
      qWarning("Frame regions beyond %lld pixels left out", static_cast<long long>(budget));
      break;
    }
    jobs.append(PictureJob{i, r, regionPictureSize(r), frame.codec});
  }
  std::reverse(jobs.begin(), jobs.end());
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

// The frame's update from its pictures, decoded in the order of `wanted`.
FrameUpdate updateOf(QList<QImage> pictures, const QList<PictureJob>& wanted, bool whole, qsizetype regionCount) {
  FrameUpdate update;
  if (whole) {
    if (!pictures.isEmpty()) {
      update.whole = std::move(pictures.first());
    }
    return update;
  }
  // One per region of the frame: those left out stay null.
  update.regions.resize(regionCount);
  for (qsizetype i = 0; i < wanted.size() && i < pictures.size(); ++i) {
    update.regions[wanted[i].index] = std::move(pictures[i]);
  }
  return update;
}

// Touches nothing of its decoder once started: the pipeline may go while the pool works.
QCoro::Task<FrameUpdate> awaitJobs(std::vector<QFuture<QList<QImage>>> jobs, QList<PictureJob> wanted,
                                   bool whole, qsizetype regionCount) {
  QList<QImage> pictures;
  pictures.reserve(wanted.size());
  for (QFuture<QList<QImage>>& job : jobs) {
    pictures.append(co_await job);
  }
  co_return updateOf(std::move(pictures), wanted, whole, regionCount);
}

// An update decoded already, as the decoders' interface hands it on.
QCoro::Task<FrameUpdate> ready(FrameUpdate update) { co_return update; }

QCoro::Task<FrameUpdate> decodeAccessUnit(NativeH264Decoder* decoder, ScreenFrame frame) {
  if (frame.regions.isEmpty() || !decoder) {
    co_return FrameUpdate{};
  }
  // A copy of its own: the worker may still read it after this frame is gone.
  const QByteArrayView unit = frame.regions.first().data();
  std::optional<NativeH264Decoder::Picture> picture = co_await decoder->decode(QByteArray(unit.data(), unit.size()));
  if (!picture || picture->image.isNull()) {
    co_return FrameUpdate{};
  }
  co_return FrameUpdate{std::move(picture->image), std::move(picture->changed), {}};
}

}  // namespace

QCoro::Task<FrameUpdate> PoolPictureDecoder::decode(ScreenFrame frame) {
  QList<PictureJob> jobs = picturesOf(frame);
  const bool whole = frame.keyFrame && !frame.regions.isEmpty();
  int64_t pixels = 0;
  for (const PictureJob& job : jobs) {
    pixels += int64_t{job.size.width()} * job.size.height();
  }
  if (pixels <= kPixelsDecodedHere) {
    QList<QImage> pictures;
    pictures.reserve(jobs.size());
    for (const PictureJob& job : jobs) {
      pictures.append(decodePicture(job.codec, job.region.data(), job.size));
    }
    return ready(updateOf(std::move(pictures), jobs, whole, frame.regions.size()));
  }
  // The jobs are on the pool before the first suspension, so the caller's next frame can start.
  auto started = startDecoding(jobs);
  return awaitJobs(std::move(started), std::move(jobs), whole, frame.regions.size());
}

QCoro::Task<FrameUpdate> H264FrameDecoder::decode(ScreenFrame frame) {
  return decodeAccessUnit(_decoder, std::move(frame));
}

}  // namespace qv
