#pragma once

#include <QLabel>

#include <optional>

class QTimer;

namespace qv {

// Over the last picture while the server link is down: the picture is frozen, not live. It
// counts the seconds of the outage and, once the link is back, stays until the first fresh
// picture.
class FrozenNotice : public QLabel {
  Q_OBJECT

 public:
  explicit FrozenNotice(QWidget* parent = nullptr);

  // The link's state: `downSince` (milliseconds since the epoch) while it is down.
  void setLink(bool online, std::optional<qint64> downSince);
  // A picture came: with the link back, the picture is live again.
  void pictureArrived();

  bool frozen() const { return _frozen; }

 private:
  void _show();

  QTimer* _clock;
  bool _online = true;
  std::optional<qint64> _downSince;
  // The link went down and no picture has come since it is back.
  bool _frozen = false;
};

}  // namespace qv
