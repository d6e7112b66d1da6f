#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace qv {

// The way the frames of a session take: through the server's relay or straight from the host.
enum class FramePath { none, relay, direct };

// Watches how a session's frames arrive: the path of the last one, frames per second, the round
// trip of the direct path, frames lost on it and the time spent on each path, with a minute of
// history for the screens. UI thread only.
class PathMonitor : public QObject {
  Q_OBJECT

 public:
  struct Sample {
    double fps = 0;
    std::optional<qint64> roundTripMs;
  };
  static constexpr int kHistorySeconds = 60;
  // Frames stall when none came for this long.
  static constexpr qint64 kStallMs = 3000;
  // Loss worth a warning: this share of the direct path's frames over the last ten seconds.
  static constexpr double kLossWarning = 0.05;

  explicit PathMonitor(QObject* parent = nullptr);

  // A session begins (counting from nothing) or ends (the clock stops).
  void start();
  void stop();
  // Where the direct path's lost frames are counted (cumulative for the session).
  void setLossSource(std::function<int64_t()> lost) { _lostSource = std::move(lost); }

  void noteFrame(FramePath path);
  void noteRoundTrip(qint64 ms);

  FramePath path() const { return _path; }
  double fps() const { return _history.empty() ? 0 : _history.back().fps; }
  std::optional<qint64> roundTripMs() const { return _roundTripMs; }
  int64_t lostFrames() const { return _lostSource ? _lostSource() : 0; }
  // Milliseconds of the session during which frames took that path.
  qint64 msOn(FramePath path) const;
  // No frame for kStallMs while the session runs.
  bool stalled() const;
  // The direct path lost more than kLossWarning of its frames over the last ten seconds.
  bool lossy() const;
  // One sample per second, oldest first, at most kHistorySeconds.
  const std::deque<Sample>& history() const { return _history; }

  // The clock's tick, public for tests.
  void tick();

 signals:
  void pathChanged(qv::FramePath path);
  // Once a second while a session runs, and on a change of path.
  void updated();

 private:
  void _account(qint64 now);

  QTimer _clock;
  FramePath _path = FramePath::none;
  std::optional<qint64> _roundTripMs;
  std::optional<qint64> _lastFrameAt;
  qint64 _pathSince = 0;
  qint64 _startedAt = 0;
  qint64 _msRelay = 0;
  qint64 _msDirect = 0;
  bool _running = false;
  int _framesThisSecond = 0;
  int _directThisSecond = 0;
  std::deque<Sample> _history;
  // Per second: frames delivered on the direct path and frames it lost, for the loss window.
  std::deque<std::pair<int64_t, int64_t>> _directWindow;
  int64_t _lostAtLastTick = 0;
  std::function<int64_t()> _lostSource;
};

}  // namespace qv

Q_DECLARE_METATYPE(qv::FramePath)
