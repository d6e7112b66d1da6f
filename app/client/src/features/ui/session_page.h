#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QTimer;

namespace qv {

class AnnotationLayer;
class ChatDrawer;
class FrozenNotice;
class KeyArea;
class OperatorController;
class PathPanel;
class SessionTitleBar;
class StatsBar;
class ViewerSurface;
enum class ViewMode;

// The screen of an open remote session: the title bar of session controls, the remote picture
// (which takes the keyboard and, while controlling, the mouse) with the frozen notice and the
// annotation layer over it, the statistics bar and the chat drawer. The host list shows it while
// the controller has a session code. The parts show what they are given; this page alone
// follows the controller and hands each part its values, and each control's choice back.
class SessionPage : public QWidget {
  Q_OBJECT

 public:
  // The operator's view mode ("fitToWindow", the default, or "actualSize") in their settings.
  static constexpr const char* viewModeSetting = "viewMode";

  explicit SessionPage(OperatorController* controller, QWidget* parent = nullptr);
  ~SessionPage() override;

  OperatorController* controller() const { return _controller; }
  ViewerSurface* viewer() const { return _viewer; }

  bool isAnnotating() const { return _annotating; }
  // The annotation layer takes the mouse away from the host while it is shown.
  void setAnnotating(bool annotating);

  ChatDrawer* chatDrawer() const { return _chatDrawer; }
  AnnotationLayer* annotationLayer() const;
  int64_t seenChatCount() const { return _seenChatCount; }
  // Whether the picture holds the operator's system keys (Alt+Tab, Windows keys) right now.
  bool takesSystemKeys() const;

 private:
  // Asks for a file path and hands it to the controller's sendFile.
  QCoro::Task<> _sendFile();
  void _connectTitleBar();
  void _applyViewMode(ViewMode mode);
  void _refreshSession();
  void _refreshRecording();
  void _refreshChat();
  void _refreshTransfers();
  void _refreshConnection();
  void _refreshPicture();
  void _showStats();
  void _showFrames();
  void _showConnection();
  void _openPathPanel();
  void _openChat(bool focusInput);
  bool _controlling() const;

  OperatorController* _controller;  // outlives the page
  bool _annotating = false;
  int64_t _seenChatCount = 0;

  SessionTitleBar* _titleBar = nullptr;
  KeyArea* _keyArea = nullptr;
  ViewerSurface* _viewer = nullptr;
  FrozenNotice* _frozenNotice = nullptr;
  QPointer<AnnotationLayer> _annotationLayer;
  StatsBar* _stats = nullptr;
  ChatDrawer* _chatDrawer = nullptr;
  PathPanel* _pathPanel = nullptr;
  // The frame counters are written at most a few times a second: a label's new text lays the
  // bar out again, which at every frame cost the UI thread more than showing the picture.
  QTimer* _statsClock = nullptr;
  bool _statsPending = false;
};

}  // namespace qv
