/*
 * Keeps account of how a session's frames arrive: the current path, the time spent on each path,
 * and the frames and losses of each second. noteFrame() and noteRoundTrip() feed it after start(),
 * and a one-second timer calls tick() to turn the counts into a history of limited length.
 */
#include "features/direct_path/path_monitor.h"

#include <QDateTime>

namespace qv {

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
constexpr size_t kLossWindowSeconds = 10;

}  // namespace

PathMonitor::PathMonitor(QObject* parent) : QObject(parent) {
  _clock.setInterval(1000);
  QObject::connect(&_clock, &QTimer::timeout, this, &PathMonitor::tick);
}

void PathMonitor::start() {
  _path = FramePath::none;
  _roundTripMs.reset();
  _lastFrameAt.reset();
  _pathSince = nowMs();
  _startedAt = _pathSince;
  _msRelay = 0;
  _msDirect = 0;
  _framesThisSecond = 0;
  _directThisSecond = 0;
  _history.clear();
  _directWindow.clear();
  _lostAtLastTick = 0;
  _running = true;
  _clock.start();
  emit updated();
}

void PathMonitor::stop() {
  if (!_running) {
    return;
  }
  // Books the last stretch while _path still names the path it belongs to.
  _account(nowMs());
  _running = false;
  _clock.stop();
  _lostSource = nullptr;
  if (_path != FramePath::none) {
    _path = FramePath::none;
    emit pathChanged(_path);
  }
  emit updated();
}

// Adds the time since _pathSince to the current path and moves the mark, so no stretch is counted
// twice: marked at 1000 and called at 4000, it adds 3000. It must run before _path changes.
void PathMonitor::_account(qint64 now) {
  if (_path == FramePath::relay) {
    _msRelay += now - _pathSince;
  } else if (_path == FramePath::direct) {
    _msDirect += now - _pathSince;
  }
  _pathSince = now;
}

qint64 PathMonitor::msOn(FramePath path) const {
  // The stretch still open is added to the answer only, leaving the stored totals as they are.
  const qint64 running = _running && path == _path ? nowMs() - _pathSince : 0;
  if (path == FramePath::relay) {
    return _msRelay + running;
  }
  if (path == FramePath::direct) {
    return _msDirect + running;
  }
  return 0;
}

void PathMonitor::noteFrame(FramePath path) {
  const qint64 now = nowMs();
  _lastFrameAt = now;
  ++_framesThisSecond;
  if (path == FramePath::direct) {
    ++_directThisSecond;
  }
  if (path != _path) {
    _account(now);
    _path = path;
    emit pathChanged(path);
    emit updated();
  }
}

void PathMonitor::noteRoundTrip(qint64 ms) { _roundTripMs = ms; }

bool PathMonitor::stalled() const {
  // Until a first frame arrives the wait is measured from start().
  return _running && nowMs() - _lastFrameAt.value_or(_startedAt) >= kStallMs;
}

bool PathMonitor::lossy() const {
  int64_t delivered = 0;
  int64_t lost = 0;
  for (const auto& [d, l] : _directWindow) {
    delivered += d;
    lost += l;
  }
  // With 90 delivered and 10 lost, 10 is compared with kLossWarning times 100; a share exactly at
  // the limit does not count as lossy.
  return lost > 0 && static_cast<double>(lost) > kLossWarning * static_cast<double>(delivered + lost);
}

void PathMonitor::tick() {
  const int64_t lost = lostFrames();
  // The loss figure is a running total, so one second's loss is the difference: 12 and then 15
  // gives 3. A total lower than before counts as 0.
  _directWindow.emplace_back(_directThisSecond, std::max<int64_t>(0, lost - _lostAtLastTick));
  _lostAtLastTick = lost;
  while (_directWindow.size() > kLossWindowSeconds) {
    _directWindow.pop_front();
  }
  // A round trip is shown while the direct path carries the frames.
  _history.push_back(Sample{static_cast<double>(_framesThisSecond),
                            _path == FramePath::direct ? _roundTripMs : std::nullopt});
  while (_history.size() > kHistorySeconds) {
    _history.pop_front();
  }
  _framesThisSecond = 0;
  _directThisSecond = 0;
  emit updated();
}

}  // namespace qv
