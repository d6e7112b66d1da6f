#pragma once

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

#include "codecs/frame_codec.h"
#include "features/direct_path/path_monitor.h"

class QLabel;

namespace qv {

class OperatorController;

enum class PathHealth { good, warning, down };

struct ConnectionSummary {
  QString text;
  PathHealth health = PathHealth::good;
};

// The statistics bar's connection item: the path the frames take (with the direct path's round
// trip), the codec of the last frame, frames per second and the direct path's lost frames;
// a warning when frames stall or loss is high, down while the server link is reconnecting.
ConnectionSummary summarizeConnection(bool reconnecting, const PathMonitor& monitor,
                                      std::optional<FrameCodec> codec);

// A line graph of the last minute, drawn from a series of values (gaps where there is none).
class Sparkline : public QWidget {
 public:
  Sparkline(QColor color, QWidget* parent);
  void setValues(QList<std::optional<double>> values);
  const QList<std::optional<double>>& values() const { return _values; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  QList<std::optional<double>> _values;
};

// The details behind the connection item: endpoints, the STUN answer, time on each path and a
// minute of frames per second and round trips.
class PathPanel : public QFrame {
 public:
  PathPanel(OperatorController* controller, QWidget* parent);
  void refresh();

 private:
  QLabel* _line(const char* objectName);

  QPointer<OperatorController> _controller;
  QLabel* _path;
  QLabel* _local;
  QLabel* _remote;
  QLabel* _stun;
  QLabel* _time;
  QLabel* _lost;
  Sparkline* _fps;
  Sparkline* _rtt;
};

}  // namespace qv
