/*
 * Wires one remote session's controller to the widgets around its picture. Signals from the
 * controller, its transfers, path monitor and screen lead to methods that read the current values
 * afresh and push them to the widgets; choices in the title bar travel the other way, mostly as
 * calls on the controller or its transfers. Input events from the key area and the viewer both go
 * to sendInput. Picture arrivals are throttled by a single-shot clock and a pending flag.
 * Construction fills everything once, since signals report later changes only.
 */
#include "features/ui/session_page.h"

#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "common/detached.h"
#include "common/report_unhandled.h"
#include "features/file_transfer/file_sender.h"
#include "features/file_transfer/session_transfers.h"
#include "features/recording/recording_service.h"
#include "features/session/operator_controller.h"
#include "features/session/remote_screen.h"
#include "features/ui/annotation_layer.h"
#include "features/ui/chat_drawer.h"
#include "features/ui/frozen_notice.h"
#include "features/ui/key_area.h"
#include "features/ui/path_panel.h"
#include "features/ui/send_file_dialog.h"
#include "features/ui/session_title_bar.h"
#include "features/ui/stats_bar.h"

namespace qv {

namespace {

// Arriving pictures update the counters at most about four times a second.
constexpr std::chrono::milliseconds kStatsInterval{250};
// The view mode's values in the operator's settings.
constexpr const char* kFitToWindow = "fitToWindow";
constexpr const char* kActualSize = "actualSize";

}  // namespace

SessionPage::SessionPage(OperatorController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
  setObjectName(QStringLiteral("sessionPage"));
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  _titleBar = new SessionTitleBar(this);
  _keyArea = new KeyArea([controller](const InputEvent& e) { controller->sendInput(e); }, this);
  _viewer = new ViewerSurface(
      &controller->screen(), [controller](const InputEvent& e) { controller->sendInput(e); }, _keyArea);
  _keyArea->addLayer(_viewer);
  _frozenNotice = new FrozenNotice(_keyArea);
  _keyArea->addLayer(_frozenNotice, Qt::AlignTop | Qt::AlignHCenter);
  _stats = new StatsBar(this);
  // Tab goes through the controls in reading order, then into the picture.
  setTabOrder(_titleBar->lastControl(), _keyArea);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(_titleBar);
  column->addWidget(_keyArea, 1);
  column->addWidget(_stats);

  // The chat drawer lies over the whole page, above everything else, while open.
  _chatDrawer = new ChatDrawer([controller](const QString& text) { controller->sendChat(text); }, this);

  _statsClock = new QTimer(this);
  _statsClock->setSingleShot(true);
  _statsClock->setInterval(kStatsInterval);

  // Needs the title bar and the viewer to exist, because it applies the stored view mode at once.
  _connectTitleBar();
  connect(_keyArea, &KeyArea::controlsWanted, this, [this] { _titleBar->firstControl()->setFocus(Qt::TabFocusReason); });
  connect(_chatDrawer, &ChatDrawer::closed, this, [this] { _keyArea->setFocus(Qt::OtherFocusReason); });
  connect(_stats, &StatsBar::connectionDetailsWanted, this, &SessionPage::_openPathPanel);
  // An interval without pictures lets the clock stop, so the next picture is counted at once. For
  // pictures at 0, 40 and 80 ms the counters are written at 0 and 250, the clock stops at 500, and
  // a picture at 600 is written immediately.
  connect(_statsClock, &QTimer::timeout, this, [this] {
    if (_statsPending) {
      _showStats();
      _statsClock->start();
    }
  });

  connect(_controller, &OperatorController::sessionChanged, this, &SessionPage::_refreshSession);
  connect(_controller, &OperatorController::recordingChanged, this, &SessionPage::_refreshRecording);
  connect(_controller, &OperatorController::chatChanged, this, &SessionPage::_refreshChat);
  connect(_controller, &OperatorController::connectionChanged, this, &SessionPage::_refreshConnection);
  connect(&_controller->transfers(), &SessionTransfers::statusChanged, this, &SessionPage::_refreshTransfers);
  _controller->screen().subscribe(this, [this] { _refreshPicture(); });
  connect(&_controller->pathMonitor(), &PathMonitor::updated, this, &SessionPage::_showConnection);

  _refreshSession();
  _refreshRecording();
  _refreshChat();
  _refreshTransfers();
  _showStats();  // without holding back the first frame's count
  _refreshConnection();
  _keyArea->setFocus(Qt::OtherFocusReason);
}

SessionPage::~SessionPage() = default;

// Gives the bar its stored choices and connects its signals. The clipboard choice goes to the
// transfers, and clipboardSyncChanged brings changes back to the bar. A stored view mode other
// than actualSize means fitToWindow.
void SessionPage::_connectTitleBar() {
  OperatorController* controller = _controller;
  SessionTransfers* transfers = &controller->transfers();
  _titleBar->setClipboardSync(transfers->clipboardSyncOn());
  connect(transfers, &SessionTransfers::clipboardSyncChanged, _titleBar, &SessionTitleBar::setClipboardSync);
  connect(_titleBar, &SessionTitleBar::clipboardSyncToggled, this, [transfers](bool on) { transfers->setClipboardSync(on); });
  // The view mode is the operator's own, like the clipboard choice: applied now and to every
  // later session of theirs.
  _applyViewMode(transfers->operatorChoice(viewModeSetting) == QLatin1String(kActualSize) ? ViewMode::actualSize
                                                                                         : ViewMode::fitToWindow);
  connect(_titleBar, &SessionTitleBar::viewModeChosen, this, [this, transfers](ViewMode mode) {
    _applyViewMode(mode);
    transfers->setOperatorChoice(viewModeSetting,
                                 QLatin1String(mode == ViewMode::actualSize ? kActualSize : kFitToWindow));
  });
  // Flips the page's own flag rather than taking a state from the bar; setAnnotating then tells
  // the bar the result.
  connect(_titleBar, &SessionTitleBar::annotationToggled, this, [this] { setAnnotating(!_annotating); });
  connect(_titleBar, &SessionTitleBar::chatOpened, this, [this] { _openChat(true); });
  connect(_titleBar, &SessionTitleBar::systemKeysToggled, this, [this](bool on) { _keyArea->systemKeys().setWanted(on); });
  connect(_titleBar, &SessionTitleBar::sendFileChosen, this, [this] { startDetached(_sendFile(), "SessionPage._sendFile"); });
  connect(_titleBar, &SessionTitleBar::controlRequested, this, [controller] {
    // A click while the server link is down: the hub is gone, and the click is reported and dropped.
    try {
      controller->requestControl();
    } catch (...) {
      reportUnhandled("SessionPage.requestControl", std::current_exception());
    }
  });
  connect(_titleBar, &SessionTitleBar::monitorChosen, this, [controller](int64_t index) { controller->setMonitor(index); });
  connect(_titleBar, &SessionTitleBar::qualityChosen, this, [controller](const QString& value) { controller->setQuality(value); });
  connect(_titleBar, &SessionTitleBar::recordingToggled, this,
          [controller] { startDetached(controller->toggleRecording(), "SessionPage.toggleRecording"); });
  connect(_titleBar, &SessionTitleBar::leaveChosen, this,
          [controller] { startDetached(controller->leaveSession(), "SessionPage.leaveSession"); });
}

void SessionPage::_applyViewMode(ViewMode mode) {
  _viewer->setViewMode(mode);
  _titleBar->setViewMode(mode);
}

bool SessionPage::takesSystemKeys() const { return _keyArea->systemKeys().taken(); }

bool SessionPage::_controlling() const { return _controller->role() == ControlRole::controller; }

AnnotationLayer* SessionPage::annotationLayer() const { return _annotationLayer.data(); }

void SessionPage::setAnnotating(bool annotating) {
  // Without this a second switch-on would add another layer and lose the pointer to the first.
  if (_annotating == annotating) {
    return;
  }
  _annotating = annotating;
  // The layer covers the viewer exactly; switched off, its drawing goes with it.
  if (_annotating) {
    _annotationLayer = new AnnotationLayer(_keyArea);
    _keyArea->addLayer(_annotationLayer);
    _annotationLayer->show();
  } else {
    // Deleting empties the QPointer, so annotationLayer() is null again; had the layer already
    // gone, deleting null does nothing.
    delete _annotationLayer.data();
  }
  _titleBar->setAnnotating(_annotating);
  // The viewer is interactive only while controlling and not annotating. _refreshSession applies
  // the same rule, so the two must change together.
  _viewer->setInteractive(_controlling() && !_annotating);
}

void SessionPage::_refreshSession() {
  const bool controlling = _controlling();
  _titleBar->setSessionCode(_controller->sessionCode());
  _titleBar->setControlling(controlling);
  _titleBar->setMonitors(_controller->monitorCount(), _controller->monitor());
  _titleBar->setQuality(_controller->quality());
  // Control granted while annotating must not hand the mouse back to the viewer, so the flag
  // counts here too.
  _viewer->setInteractive(controlling && !_annotating);
  _keyArea->setControlling(controlling);
  _stats->setRole(controlling);
  _showFrames();  // a join starts the frame count again
}

void SessionPage::_refreshRecording() {
  const bool recording = _controller->isRecording();
  _titleBar->setRecording(recording);
  _stats->setRecording(recording);
  _showFrames();
  // A recording that stopped on its own says why, where its counter stood.
  const std::optional<QString>& failure = _controller->recording().lastError();
  // Comes after setRecording(false), and is skipped while a recording runs even if an error is
  // still held.
  if (!recording && failure) {
    _stats->setRecordingFailure(*failure);
  }
}

void SessionPage::_refreshChat() {
  // Every new chat message, whoever wrote it, brings the chat into view once this frame is
  // drawn; the open panel is handed the list anew and glides to the newest message.
  // Counted by arrival: the list keeps only the newest messages, so its length stops growing.
  const QList<ChatMessage>& chat = _controller->chat();
  // With 5 seen and 7 received the drawer is opened once, not twice. The call is queued with this
  // page as its context, so it is dropped if the page goes first.
  if (_controller->chatReceived() > _seenChatCount) {
    QTimer::singleShot(0, this, [this] { _openChat(false); });
  }
  // Set even when lower, so a counter that starts again is followed and its next message still
  // opens the chat.
  _seenChatCount = _controller->chatReceived();
  _titleBar->setChatCount(chat.size());
  _chatDrawer->setMessages(chat);
}

void SessionPage::_refreshTransfers() {
  const SessionTransfers& transfers = _controller->transfers();
  _stats->setSend(StatsBar::sendText(transfers.sendProgress(),
                                     StatsBar::sendStateText(transfers.sendState(), transfers.sentFileName())));
  _stats->setReceived(transfers.lastReceived(), transfers.lastReceiveFailure());
}

void SessionPage::_refreshConnection() {
  _showConnection();
  _frozenNotice->setLink(_controller->connState() == OperatorConnState::online, _controller->linkDownSince());
}

void SessionPage::_refreshPicture() {
  // The first picture after the link is back ends the frozen notice.
  _frozenNotice->pictureArrived();
  // While the clock runs, a picture is just noted; the timeout reads the newest counts, so the
  // skipped ones need not be kept.
  if (_statsClock->isActive()) {
    _statsPending = true;
    return;
  }
  _showStats();
  _statsClock->start();
}

void SessionPage::_showStats() {
  _statsPending = false;
  _showConnection();
  _showFrames();
}

// Separate from _showStats because session and recording changes update the counts without
// clearing the pending flag.
void SessionPage::_showFrames() {
  _stats->setFrames(_controller->screen().frameCount(), _controller->recordedFrames());
}

// Any state other than online is shown as reconnecting.
void SessionPage::_showConnection() {
  _stats->setConnection(summarizeConnection(_controller->connState() != OperatorConnState::online,
                                            _controller->pathMonitor(), _controller->lastCodec()));
}

void SessionPage::_openPathPanel() {
  // Built at the first opening and kept for later ones; as a child it is deleted with the page.
  if (!_pathPanel) {
    _pathPanel = new PathPanel(_controller, this);
  }
  // The order matters: fresh texts can change the size, and the height is needed to place the
  // panel above the item. An item at y 700 and a panel 300 high give 396, which leaves a gap of 4.
  _pathPanel->refresh();
  _pathPanel->adjustSize();
  const QPoint corner = _stats->connectionItem()->mapToGlobal(QPoint(0, 0));
  _pathPanel->move(corner.x(), corner.y() - _pathPanel->height() - 4);
  _pathPanel->show();
}

// focusInput is true from the title bar and false for an arriving message, which should not take
// the keyboard from the remote picture in mid-typing.
void SessionPage::_openChat(bool focusInput) { _chatDrawer->open(_controller->chat(), focusInput); }

QCoro::Task<> SessionPage::_sendFile() {
  // The dialog's event loop may destroy the page, so `self` is tested before a member is touched
  // again.
  QPointer<SessionPage> self(this);
  const std::optional<QString> path = SendFileDialog::ask(this);
  if (!self) {
    co_return;  // the session ended under the dialog
  }
  // Done for a cancelled dialog too, so that typing goes back to the key area.
  _keyArea->setFocus(Qt::OtherFocusReason);
  // A dismissed dialog is passed on as an empty string, the same as an empty field.
  const QString trimmed = FileSender::pathFromField(path.value_or(QString()));
  if (trimmed.isEmpty()) {
    co_return;
  }
  // The controller outlives the screen, which may go while the file is sent.
  OperatorController* controller = _controller;
  // No member of the page is used after this await.
  co_await controller->sendFile(trimmed);
}

}  // namespace qv
