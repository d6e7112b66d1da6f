#pragma once

#include <QFrame>

#include <cstdint>
#include <optional>

#include "features/session/remote_screen.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace qv {

class ChatButton;

// The session screen's title bar: "جلسه" and the session code, then the controls at the end
// edge. It shows what it is given and says what the operator chose; it knows no session.
// Operators and the Windows session check find the controls by their places, so their order
// and sizes stay as they are.
class SessionTitleBar : public QFrame {
  Q_OBJECT

 public:
  explicit SessionTitleBar(QWidget* parent = nullptr);

  void setSessionCode(const std::optional<QString>& code);
  // The chip, and the request-control button while only watching.
  void setControlling(bool controlling);
  // The monitor menu shows only with more than one monitor.
  void setMonitors(int64_t count, int64_t current);
  void setQuality(const QString& quality);
  void setRecording(bool recording);
  void setAnnotating(bool annotating);
  void setChatCount(qsizetype count);
  void setClipboardSync(bool on);
  // Which of the session menu's two view modes is checked.
  void setViewMode(ViewMode mode);

  // Where Ctrl+F6 takes the keyboard: the first control in reading order.
  QWidget* firstControl() const;
  // The last control in reading order, which Tab leaves for the picture.
  QWidget* lastControl() const;

  // Label of a quality value in the quality menu ("Auto" → "خودکار").
  static QString qualityLabel(const QString& value);

 signals:
  void annotationToggled();
  void controlRequested();
  void monitorChosen(int64_t index);
  void qualityChosen(const QString& value);
  void systemKeysToggled(bool on);
  void chatOpened();
  void recordingToggled();
  void sendFileChosen();
  void clipboardSyncToggled(bool on);
  void viewModeChosen(ViewMode mode);
  void leaveChosen();

 private:
  void _fillMonitorMenu();
  void _fillQualityMenu();

  QLabel* _title = nullptr;
  QLabel* _roleChip = nullptr;
  QToolButton* _requestControl = nullptr;
  QToolButton* _monitorButton = nullptr;
  QMenu* _monitorMenu = nullptr;
  QToolButton* _qualityButton = nullptr;
  QMenu* _qualityMenu = nullptr;
  QToolButton* _recordButton = nullptr;
  QToolButton* _sessionButton = nullptr;
  QAction* _clipboardSync = nullptr;
  QAction* _fitToWindow = nullptr;
  QAction* _actualSize = nullptr;
  QToolButton* _leaveButton = nullptr;
  QToolButton* _annotationButton = nullptr;
  ChatButton* _chatButton = nullptr;
  QToolButton* _sendFileButton = nullptr;

  int64_t _monitorCount = 1;
  int64_t _monitor = 0;
  QString _quality;
  // For this session only, off at every start; kept here because the menu is built anew.
  bool _systemKeys = false;
};

}  // namespace qv
