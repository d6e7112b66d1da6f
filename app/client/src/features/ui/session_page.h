#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "codecs/frame_codec.h"

class QFrame;
class QHBoxLayout;
class QGridLayout;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace qv {

class AnnotationLayer;
class ChatButton;
class PathPanel;
class ChatDrawer;
class OperatorController;
class ViewerSurface;
enum class SendState;

// The screen of an open remote session: a title bar of session controls, the remote picture
// (which takes the keyboard and, while controlling, the mouse), and the statistics bar. The
// host list shows it while the controller has a session code. Each part follows its own signal:
// the session, the recording, the chat, the transfers, and the picture (the viewer and the frame
// count only).
//
// The annotation toggle, the chat button with its drawer and the send-file button plug in
// here: `_annotationSlot`, `_chatSlot` and `_sendFileSlot` are the places in the title bar,
// `_body` the grid whose one cell holds the viewer (an overlay goes into the same cell),
// `setAnnotating` the switch that takes the mouse away from the host.
class SessionPage : public QWidget {
  Q_OBJECT

 public:
  explicit SessionPage(OperatorController* controller, QWidget* parent = nullptr);
  ~SessionPage() override;

  OperatorController* controller() const { return _controller; }
  ViewerSurface* viewer() const { return _viewer; }

  bool isAnnotating() const { return _annotating; }
  void setAnnotating(bool annotating);

  ChatDrawer* chatDrawer() const { return _chatDrawer; }
  AnnotationLayer* annotationLayer() const;
  int64_t seenChatCount() const { return _seenChatCount; }
  // Whether the picture holds the operator's system keys (Alt+Tab, Windows keys) right now.
  bool takesSystemKeys() const;

  // Asks for a file path and hands it to the controller's sendFile.
  QCoro::Task<> _sendFile();

  // Label of a quality value in the quality menu ("Auto" → "خودکار").
  static QString qualityLabel(const QString& value);
  // The statistics bar's file-send item: the progress in whole percent, else the last status.
  static QString sendText(const std::optional<double>& progress, const std::optional<QString>& status);
  // How the statistics bar names a frame codec.
  static QString codecLabel(FrameCodec codec);
  // The last send's state as the statistics bar words it ("ارسال شد: name").
  static QString sendStateText(SendState state, const QString& fileName);

 protected:
  // Places for the next controls: the title bar's slots (in their order) and the body.
  QWidget* _annotationSlot = nullptr;
  QWidget* _chatSlot = nullptr;
  QWidget* _sendFileSlot = nullptr;
  QGridLayout* _body = nullptr;

 private:
  class StatsBar;
  class KeyArea;

  void _refreshSession();
  void _refreshRecording();
  void _refreshChat();
  void _refreshPicture();
  void _showStats();
  void _refreshConnection();
  // The statistics bar's connection item; clicking it opens the path's details.
  void _showConnection();
  void _openPathPanel();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void _openChat(bool focusInput);
  void _fillMonitorMenu();
  void _fillQualityMenu();
  bool _controlling() const;

  OperatorController* _controller;
  bool _annotating = false;

  QLabel* _title = nullptr;
  QLabel* _roleChip = nullptr;
  QToolButton* _requestControl = nullptr;
  QToolButton* _monitorButton = nullptr;
  QMenu* _monitorMenu = nullptr;
  QToolButton* _qualityButton = nullptr;
  QMenu* _qualityMenu = nullptr;
  QToolButton* _recordButton = nullptr;
  // The session's menu: the clipboard sync switch.
  QToolButton* _sessionButton = nullptr;
  QMenu* _sessionMenu = nullptr;
  QToolButton* _leaveButton = nullptr;
  KeyArea* _keyArea = nullptr;
  ViewerSurface* _viewer = nullptr;
  StatsBar* _stats = nullptr;
  QToolButton* _annotationButton = nullptr;
  QPointer<AnnotationLayer> _annotationLayer;
  ChatButton* _chatButton = nullptr;
  ChatDrawer* _chatDrawer = nullptr;
  QToolButton* _sendFileButton = nullptr;
  int64_t _seenChatCount = 0;
  QLabel* _frozenNotice = nullptr;
  QTimer* _frozenClock = nullptr;
  // The frame counters are written at most a few times a second: a label's new text lays the
  // bar out again, which at every frame cost the UI thread more than showing the picture.
  QTimer* _statsClock = nullptr;
  bool _statsPending = false;
  // The link went down during the session and no frame has come since it is back.
  bool _frozen = false;
  PathPanel* _pathPanel = nullptr;
};

}  // namespace qv
