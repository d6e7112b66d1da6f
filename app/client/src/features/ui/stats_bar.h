#pragma once

#include <QFrame>
#include <QList>

#include <cstdint>
#include <optional>

#include "features/ui/path_panel.h"

class QHBoxLayout;
class QLabel;

namespace qv {

enum class SendState;

// The bar at the bottom of the session screen: frames, the connection, recording, file send,
// the last received file and the role, spread over the width with equal space between them.
// Only the items that are shown take part in the spacing. It shows what it is given.
class StatsBar : public QFrame {
  Q_OBJECT

 public:
  explicit StatsBar(QWidget* parent = nullptr);

  void setFrames(int64_t frames, int64_t recorded);
  void setRecording(bool recording);
  // Stays in the recording's place until the next recording starts.
  void setRecordingFailure(const QString& reason);
  // The file-send item's text (see `sendText`); empty hides it.
  void setSend(const QString& text);
  // The last file received whole, or why the last one failed (the failure wins).
  void setReceived(const std::optional<QString>& fileName, const std::optional<QString>& failure);
  // The connection as it is: the frames' path and how it does, or reconnecting.
  void setConnection(const ConnectionSummary& summary);
  void setRole(bool controlling);
  // The connection item, under which its details open.
  QWidget* connectionItem() const;

  // The file-send item: the progress in whole percent, else the last status.
  static QString sendText(const std::optional<double>& progress, const std::optional<QString>& status);
  // The last send's state as the bar words it ("ارسال شد: name").
  static QString sendStateText(SendState state, const QString& fileName);

 signals:
  // The connection item was clicked, or pressed from the keyboard.
  void connectionDetailsWanted();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _arrange();

  QHBoxLayout* _row;
  QLabel* _frames;
  QLabel* _link;
  QLabel* _recording;
  QLabel* _send;
  QLabel* _received;
  QLabel* _role;
  QList<QLabel*> _shown;
  bool _recordingShown = false;
  bool _receivedShown = false;
  QString _recordingFailure;
};

}  // namespace qv
