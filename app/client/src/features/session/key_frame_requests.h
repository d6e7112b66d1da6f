#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qv {

// Asks the host for a whole picture at most once per interval. An ask within the interval is not
// lost: all of them become one ask at its end. UI thread only.
class KeyFrameRequests : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};

  explicit KeyFrameRequests(std::function<void()> send,
                            std::chrono::milliseconds interval = kDefaultInterval,
                            QObject* parent = nullptr);

  void request();
  // Something else made the host start one just now (a change of quality): the interval
  // begins again.
  void noteSent();
  // The session ended: an ask still waiting goes nowhere.
  void reset();

  bool pending() const { return _pending; }

 private:
  void _send();

  std::function<void()> _sendOut;
  QTimer _gate;
  bool _pending = false;
};

}  // namespace qv
