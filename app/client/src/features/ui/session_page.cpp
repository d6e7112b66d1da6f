#include "features/ui/session_page.h"

#include "features/recording/recording_service.h"

#include <QAction>
#include <QActionGroup>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "common/detached.h"
#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/file_transfer/file_sender.h"
#include "features/file_transfer/session_transfers.h"
#include "features/session/keyboard_map.h"
#include "features/session/operator_controller.h"
#include "features/session/remote_screen.h"
#include "features/session/system_keys.h"
#include "models/quality.h"
#include "features/ui/annotation_layer.h"
#include "features/ui/chat_button.h"
#include "features/ui/chat_drawer.h"
#include "features/ui/path_panel.h"
#include "features/ui/send_file_dialog.h"

namespace qv {

namespace {

constexpr std::chrono::milliseconds kStatsInterval{250};

const QColor kGreen(0x2E, 0x7D, 0x32);      // Material green 800: text on black
const QColor kRed(0xE5, 0x39, 0x35);        // Material red 600
const QColor kAmber(0xEF, 0x6C, 0x00);      // Material orange 800: a warning readable on the bar
const QColor kGreen100(0xC8, 0xE6, 0xC9);   // role chip while controlling
const QColor kGrey300(0xE0, 0xE0, 0xE0);    // role chip while watching
const QColor kLightBlue(0x81, 0xD4, 0xFA);  // Material light blue 200: active toggles

QToolButton* iconButton(QWidget* parent, const char* objectName, const QString& ligature,
                        const QColor& color, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setProperty("qvIcon", true);
  button->setIcon(AppTheme::icon(ligature, color, 24));
  button->setIconSize(QSize(24, 24));
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// An empty place in the title bar that a later control fills.
QWidget* slot(QWidget* parent, const char* objectName) {
  auto* place = new QWidget(parent);
  place->setObjectName(QString::fromLatin1(objectName));
  auto* row = new QHBoxLayout(place);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  return place;
}

QLabel* statLabel(QWidget* parent, const char* objectName, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);  // file names come from outside
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  markStatus(label);
  return label;
}

// A changed status is spoken; the frame counter is not (it changes with every picture).
void setStatus(QLabel* label, const QString& text) {
  if (label->text() != text) {
    label->setText(text);
    announceChange(label);
  }
}

}  // namespace

// The bar at the bottom: frames, the connection line, recording, file send, last received
// file and the role, spread over the width with equal space between them.
class SessionPage::StatsBar : public QFrame {
 public:
  explicit StatsBar(QWidget* parent) : QFrame(parent) {
    const AppTheme& theme = AppTheme::light();
    setObjectName(QStringLiteral("statsBar"));
    setFixedHeight(44);
    setStyleSheet(QStringLiteral("QFrame#statsBar { background: %1; }")
                      .arg(theme.colors().surfaceContainer.name()));
    const QColor text = theme.colors().onSurface;
    _frames = statLabel(this, "statFrames", text);
    _link = statLabel(this, "statConnection", kGreen);
    _link->setCursor(Qt::PointingHandCursor);
    _link->setToolTip(QStringLiteral("جزئیات اتصال"));
    _recording = statLabel(this, "statRecording", kRed);
    _send = statLabel(this, "statSend", text);
    _received = statLabel(this, "statReceived", kGreen);
    _role = statLabel(this, "statRole", text);
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(16, 0, 16, 0);
    _row->setSpacing(0);
  }

  void setFrames(int64_t frames, int64_t recorded) {
    setCounter(_frames, QStringLiteral("فریمها: %1").arg(frames));
    if (_recordingFailure.isEmpty()) {
      setCounter(_recording, QStringLiteral("● ضبط (%1)").arg(recorded));
    }
  }
  void setRecording(bool recording) {
    if (recording) {
      _recordingFailure.clear();
    }
    _recordingShown = recording || !_recordingFailure.isEmpty();
    _arrange();
  }
  // Stays in the recording's place until the next recording starts.
  void setRecordingFailure(const QString& text) {
    _recordingFailure = text;
    // Its own size again, not the counter's.
    _recording->setMinimumSize(0, 0);
    _recording->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setStatus(_recording, text);
    _recordingShown = true;
    _arrange();
  }
  void setTransfers(const SessionTransfers& t) {
    setStatus(_send, SessionPage::sendText(t.sendProgress(), SessionPage::sendStateText(t.sendState(), t.sentFileName())));
    if (t.lastReceiveFailure()) {
      setStatus(_received, QStringLiteral("دریافت ناموفق: %1").arg(isolated(*t.lastReceiveFailure())));
      setColor(_received, kRed);
    } else {
      setStatus(_received, QStringLiteral("دریافت: %1").arg(isolated(t.lastReceived().value_or(QString()))));
      setColor(_received, kGreen);
    }
    _receivedShown = t.lastReceived() || t.lastReceiveFailure();
    _arrange();
  }
  // The connection as it is: the frames' path and how it does, or reconnecting.
  void setConnection(const ConnectionSummary& summary) {
    setCounter(_link, summary.text);  // its frames per second and round trip change all the time
    setColor(_link, summary.health == PathHealth::good      ? kGreen
                    : summary.health == PathHealth::warning ? kAmber
                                                            : kRed);
  }
  QLabel* link() const { return _link; }
  void setRole(bool controlling) {
    setStatus(_role, controlling ? QStringLiteral("کنترل فعال") : QStringLiteral("فقط مشاهده"));
  }

 private:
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

  // A counter changes with every picture. Its label keeps one fixed size while the number keeps
  // its count of digits (sized for the widest digit), so a new count repaints the label alone
  // instead of laying out the whole bar, and the items beside it stay where they are.
  static void setCounter(QLabel* label, const QString& text) {
    const QString before = label->text();
    if (text == before) {
      return;
    }
    const auto shape = [](QString t, QChar digit) {
      for (QChar& c : t) {
        if (c.isDigit()) c = digit;
      }
      return t;
    };
    if (label->minimumSize() == label->maximumSize() && shape(before, u'0') == shape(text, u'0')) {
      label->setText(text);
      return;
    }
    const QFontMetrics metrics = label->fontMetrics();
    QChar widest = u'0';
    for (char16_t d = u'1'; d <= u'9'; ++d) {
      if (metrics.horizontalAdvance(QChar(d)) > metrics.horizontalAdvance(widest)) widest = QChar(d);
    }
    label->setMinimumSize(0, 0);
    label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    label->setText(shape(text, widest));
    label->setFixedSize(label->sizeHint());
    label->setText(text);
  }

  static void setColor(QLabel* label, const QColor& color) {
    if (label->palette().color(QPalette::WindowText) == color) {
      return;
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
  }

  // Only the items that are shown take part in the spacing.
  void _arrange() {
    QList<QLabel*> shown = {_frames, _link};
    if (_recordingShown) shown << _recording;
    if (!_send->text().isEmpty()) shown << _send;
    if (_receivedShown) shown << _received;
    shown << _role;
    if (shown == _shown) {
      return;
    }
    _shown = shown;
    while (QLayoutItem* item = _row->takeAt(0)) {
      delete item;
    }
    for (QLabel* label : {_frames, _link, _recording, _send, _received, _role}) {
      label->setVisible(shown.contains(label));
    }
    for (qsizetype i = 0; i < shown.size(); ++i) {
      if (i > 0) _row->addStretch(1);
      _row->addWidget(shown[i]);
    }
  }
};

// The body: takes the keyboard focus when the screen opens and hands every key event to the
// session's key handler; what the handler leaves goes on to the page.
class SessionPage::KeyArea : public QWidget {
 public:
  KeyArea(SessionPage* page, QWidget* parent)
      : QWidget(parent), _page(page), _controller(page->_controller) {
    setObjectName(QStringLiteral("sessionKeyArea"));
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("صفحه سیستم مشتری"));
  }

  // Alt+Tab, the Windows keys, Alt+Esc and Ctrl+Esc: the operator's desktop keeps them unless
  // the operator chose to send them and the picture has the keyboard.
  SystemKeys& systemKeys() { return _systemKeys; }

 protected:
  bool event(QEvent* event) override {
    // While controlling, keys belong to the host: no shortcut of the console takes them first.
    if (event->type() == QEvent::ShortcutOverride && _page->_controlling()) {
      event->accept();
      return true;
    }
    return QWidget::event(event);
  }
  // Tab and Shift+Tab go to the host instead of moving the focus.
  bool focusNextPrevChild(bool) override { return false; }
  void keyPressEvent(QKeyEvent* event) override {
    // Ctrl+F6 is the console's own: it takes the keyboard from the host to the session's
    // controls, which Tab then goes round (and back here), so they need no mouse.
    if (_isControlsKey(event)) {
      _page->_annotationButton->setFocus(Qt::TabFocusReason);
      return;
    }
    _route(event);
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (!_isControlsKey(event)) {
      _route(event);
    }
  }
  void focusInEvent(QFocusEvent* event) override {
    _systemKeys.setFocused(true);
    QWidget::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    // Keys held when the keyboard goes elsewhere are released on the host too. This also runs
    // while the page is being destroyed, so it reads nothing of the page.
    _systemKeys.setFocused(false);
    OperatorController* controller = _controller;
    _held.releaseAll([controller](const InputEvent& e) { controller->sendInput(e); });
    QWidget::focusOutEvent(event);
  }

 private:
  static bool _isControlsKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_F6 && event->modifiers() == Qt::ControlModifier;
  }
  void _route(QKeyEvent* event) {
    OperatorController* controller = _page->_controller;
    HeldKeys* held = &_held;
    const KeyResult result = onKey(_page->_controlling(), *event, [controller, held](const InputEvent& e) {
      held->note(e);
      controller->sendInput(e);
    });
    event->setAccepted(result == KeyResult::handled);
  }

  SessionPage* _page;
  OperatorController* _controller;  // outlives the page
  HeldKeys _held;
  SystemKeys _systemKeys{makeSystemKeyGrab(this)};  // given back at the latest with the page
};

QString SessionPage::codecLabel(FrameCodec codec) {
  switch (codec) {
    case FrameCodec::h264:
      return QStringLiteral("H.264");
    case FrameCodec::jpeg:
      return QStringLiteral("JPEG");
    case FrameCodec::webp:
      return QStringLiteral("WebP");
    case FrameCodec::raw:
      break;
  }
  return QStringLiteral("Raw");
}

QString SessionPage::sendStateText(SendState state, const QString& fileName) {
  switch (state) {
    case SendState::sending:
      return QStringLiteral("در حال ارسال...");
    case SendState::sent:
      return QStringLiteral("ارسال شد: ") + fileName;
    case SendState::failed:
      return QStringLiteral("ارسال ناموفق");
    case SendState::none:
      break;
  }
  return {};
}

QString SessionPage::sendText(const std::optional<double>& progress, const std::optional<QString>& status) {
  if (progress) {
    return QStringLiteral("ارسال فایل: %1٪").arg(std::lround(*progress * 100));  // rounded, not cut
  }
  return status.value_or(QString());
}

QString SessionPage::qualityLabel(const QString& value) {
  static_assert(kQualities.size() == 5, "every quality needs its label");
  static const QHash<QString, QString> labels = {
      {QStringLiteral("Auto"), QStringLiteral("خودکار")},
      {QStringLiteral("High"), QStringLiteral("بالا")},
      {QStringLiteral("Medium"), QStringLiteral("متوسط")},
      {QStringLiteral("Low"), QStringLiteral("پایین")},
      {QStringLiteral("VeryLow"), QStringLiteral("خیلی پایین")},
  };
  return labels.value(value, value);
}

SessionPage::SessionPage(OperatorController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
  const AppTheme& theme = AppTheme::light();
  const QColor iconColor = theme.colors().onSurfaceVariant;
  setObjectName(QStringLiteral("sessionPage"));
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  // Title bar.
  auto* titleBar = new QFrame(this);
  titleBar->setObjectName(QStringLiteral("sessionTitleBar"));
  titleBar->setStyleSheet(QStringLiteral("QFrame#sessionTitleBar { background: %1; }")
                              .arg(theme.colors().surfaceContainer.name()));
  _title = new QLabel(titleBar);
  _title->setObjectName(QStringLiteral("sessionTitle"));
  _title->setTextFormat(Qt::PlainText);  // the session code comes from the server
  _title->setFont(theme.pixelFont(16, QFont::Bold));

  _roleChip = new QLabel(titleBar);
  _roleChip->setObjectName(QStringLiteral("roleChip"));
  _roleChip->setTextFormat(Qt::PlainText);

  _annotationSlot = slot(titleBar, "annotationSlot");

  _requestControl = new QToolButton(titleBar);
  _requestControl->setObjectName(QStringLiteral("requestControlButton"));
  _requestControl->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _requestControl->setIcon(AppTheme::icon(QStringLiteral("mouse"), theme.colors().primary, 20));
  _requestControl->setText(QStringLiteral("درخواست کنترل"));
  _requestControl->setAccessibleName(_requestControl->text());
  _requestControl->setCursor(Qt::PointingHandCursor);
  connect(_requestControl, &QToolButton::clicked, this,
          [this] { startDetached(_controller->requestControl(), "SessionPage.requestControl"); });

  _monitorButton = iconButton(titleBar, "monitorMenuButton", QStringLiteral("monitor"), iconColor,
                              QStringLiteral("انتخاب نمایشگر"));
  _monitorMenu = new QMenu(_monitorButton);
  _monitorMenu->setObjectName(QStringLiteral("monitorMenu"));
  _monitorButton->setMenu(_monitorMenu);
  _monitorButton->setPopupMode(QToolButton::InstantPopup);
  connect(_monitorMenu, &QMenu::aboutToShow, this, &SessionPage::_fillMonitorMenu);

  _qualityButton = iconButton(titleBar, "qualityMenuButton", QStringLiteral("hd"), iconColor,
                              QStringLiteral("کیفیت تصویر"));
  _qualityMenu = new QMenu(_qualityButton);
  _qualityMenu->setObjectName(QStringLiteral("qualityMenu"));
  _qualityButton->setMenu(_qualityMenu);
  _qualityButton->setPopupMode(QToolButton::InstantPopup);
  connect(_qualityMenu, &QMenu::aboutToShow, this, &SessionPage::_fillQualityMenu);

  _chatSlot = slot(titleBar, "chatSlot");

  _recordButton = new QToolButton(titleBar);
  _recordButton->setObjectName(QStringLiteral("recordButton"));
  _recordButton->setProperty("qvIcon", true);
  _recordButton->setIconSize(QSize(24, 24));
  _recordButton->setCursor(Qt::PointingHandCursor);
  connect(_recordButton, &QToolButton::clicked, this,
          [this] { startDetached(_controller->toggleRecording(), "SessionPage.toggleRecording"); });

  _sendFileSlot = slot(titleBar, "sendFileSlot");

  // Choices of the session that need no place of their own in the bar.
  _sessionButton = iconButton(titleBar, "sessionMenuButton", QStringLiteral("more_vert"), iconColor,
                              QStringLiteral("گزینه‌های جلسه"));
  _sessionMenu = new QMenu(_sessionButton);
  _sessionMenu->setObjectName(QStringLiteral("sessionMenu"));
  _sessionButton->setMenu(_sessionMenu);
  _sessionButton->setPopupMode(QToolButton::InstantPopup);
  QAction* clipboardSync = _sessionMenu->addAction(QStringLiteral("همگام‌سازی کلیپ‌بورد"));
  clipboardSync->setObjectName(QStringLiteral("clipboardSyncAction"));
  clipboardSync->setCheckable(true);
  clipboardSync->setChecked(controller->transfers().clipboardSyncOn());
  connect(clipboardSync, &QAction::toggled, this, [this](bool on) { _controller->transfers().setClipboardSync(on); });
  connect(&controller->transfers(), &SessionTransfers::clipboardSyncChanged, clipboardSync, &QAction::setChecked);

  _leaveButton = iconButton(titleBar, "leaveButton", QStringLiteral("call_end"), kRed,
                            QStringLiteral("خروج از جلسه"));
  connect(_leaveButton, &QToolButton::clicked, this,
          [this] { startDetached(_controller->leaveSession(), "SessionPage.leaveSession"); });

  auto* titleRow = new QHBoxLayout(titleBar);
  titleRow->setContentsMargins(16, 6, 8, 6);
  titleRow->setSpacing(4);
  titleRow->addWidget(_title);
  titleRow->addStretch(1);
  // The session's options stand first, so the controls keep the places operators know.
  for (QWidget* control : {static_cast<QWidget*>(_sessionButton), static_cast<QWidget*>(_roleChip), _annotationSlot,
                           static_cast<QWidget*>(_requestControl), static_cast<QWidget*>(_monitorButton),
                           static_cast<QWidget*>(_qualityButton), _chatSlot,
                           static_cast<QWidget*>(_recordButton), _sendFileSlot,
                           static_cast<QWidget*>(_leaveButton)}) {
    titleRow->addWidget(control);
  }

  // Annotation toggle, chat button and send-file button in their places.
  _annotationButton = iconButton(_annotationSlot, "annotationButton", QStringLiteral("draw"), iconColor,
                                 QStringLiteral("حاشیهنویسی روی صفحه"));
  _annotationSlot->layout()->addWidget(_annotationButton);
  connect(_annotationButton, &QToolButton::clicked, this, [this] { setAnnotating(!_annotating); });
  _chatButton = new ChatButton(_chatSlot);
  _chatSlot->layout()->addWidget(_chatButton);
  connect(_chatButton, &QToolButton::clicked, this, [this] { _openChat(true); });
  _sendFileButton = iconButton(_sendFileSlot, "sendFileButton", QStringLiteral("upload_file"), iconColor,
                               QStringLiteral("ارسال فایل به مشتری"));
  _sendFileSlot->layout()->addWidget(_sendFileButton);
  connect(_sendFileButton, &QToolButton::clicked, this, [this] { startDetached(_sendFile(), "SessionPage._sendFile"); });

  // Body: the key area holds the viewer; an overlay shares the viewer's cell.
  _keyArea = new KeyArea(this, this);
  // Tab goes through the controls in reading order, then into the picture.
  QWidget* previous = _annotationButton;
  for (QWidget* next : {static_cast<QWidget*>(_requestControl), static_cast<QWidget*>(_monitorButton),
                        static_cast<QWidget*>(_qualityButton), static_cast<QWidget*>(_chatButton),
                        static_cast<QWidget*>(_recordButton), static_cast<QWidget*>(_sendFileButton),
                        static_cast<QWidget*>(_sessionButton), static_cast<QWidget*>(_leaveButton),
                        static_cast<QWidget*>(_keyArea)}) {
    setTabOrder(previous, next);
    previous = next;
  }
  _body = new QGridLayout(_keyArea);
  _body->setContentsMargins(0, 0, 0, 0);
  _viewer = new ViewerSurface(
      &controller->pipeline(), [controller](const InputEvent& e) { controller->sendInput(e); }, _keyArea);
  _body->addWidget(_viewer, 0, 0);
  // Over the last picture while the link is down: the picture is frozen, not live.
  _frozenNotice = new QLabel(_keyArea);
  _frozenNotice->setObjectName(QStringLiteral("frozenNotice"));
  _frozenNotice->setTextFormat(Qt::PlainText);
  _frozenNotice->setAlignment(Qt::AlignCenter);
  _frozenNotice->setStyleSheet(QStringLiteral(
      "QLabel#frozenNotice { background: rgba(0, 0, 0, 170); color: white; border-radius: 8px; padding: 12px 20px; }"));
  _frozenNotice->hide();
  _body->addWidget(_frozenNotice, 0, 0, Qt::AlignTop | Qt::AlignHCenter);
  _frozenClock = new QTimer(this);
  _frozenClock->setInterval(1000);
  connect(_frozenClock, &QTimer::timeout, this, &SessionPage::_refreshConnection);

  _stats = new StatsBar(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleBar);
  column->addWidget(_keyArea, 1);
  column->addWidget(_stats);

  // The chat drawer lies over the whole page, above everything else, while open.
  _chatDrawer = new ChatDrawer([controller](QString text) { return controller->sendChat(std::move(text)); }, this);
  connect(_chatDrawer, &ChatDrawer::closed, this, [this] { _keyArea->setFocus(Qt::OtherFocusReason); });

  connect(_controller, &OperatorController::sessionChanged, this, &SessionPage::_refreshSession);
  connect(_controller, &OperatorController::recordingChanged, this, &SessionPage::_refreshRecording);
  connect(_controller, &OperatorController::chatChanged, this, &SessionPage::_refreshChat);
  connect(&_controller->transfers(), &SessionTransfers::statusChanged, this,
          [this] { _stats->setTransfers(_controller->transfers()); });
  _statsClock = new QTimer(this);
  _statsClock->setSingleShot(true);
  _statsClock->setInterval(kStatsInterval);
  connect(_statsClock, &QTimer::timeout, this, [this] {
    if (_statsPending) {
      _showStats();
      _statsClock->start();
    }
  });
  connect(&_controller->pipeline(), &FramePipeline::pictureChanged, this, &SessionPage::_refreshPicture);
  connect(_controller, &OperatorController::connectionChanged, this, &SessionPage::_refreshConnection);
  connect(&_controller->pathMonitor(), &PathMonitor::updated, this, &SessionPage::_showConnection);
  // The path's details open from the keyboard too.
  _stats->link()->setFocusPolicy(Qt::StrongFocus);
  _stats->link()->installEventFilter(this);
  _refreshSession();
  _refreshRecording();
  _refreshChat();
  _stats->setTransfers(_controller->transfers());
  _viewer->refresh();
  _showStats();  // without holding back the first frame's count
  _refreshConnection();
  _keyArea->setFocus(Qt::OtherFocusReason);
}

SessionPage::~SessionPage() = default;

bool SessionPage::takesSystemKeys() const { return _keyArea->systemKeys().taken(); }

bool SessionPage::_controlling() const { return _controller->role() == ControlRole::controller; }

void SessionPage::setAnnotating(bool annotating) {
  if (_annotating == annotating) {
    return;
  }
  _annotating = annotating;
  // The layer covers the viewer exactly; switched off, its drawing goes with it.
  if (_annotating) {
    _annotationLayer = new AnnotationLayer(_keyArea);
    _body->addWidget(_annotationLayer, 0, 0);
    _annotationLayer->show();
  } else {
    delete _annotationLayer.data();
  }
  _annotationButton->setIcon(AppTheme::icon(QStringLiteral("draw"),
                                            _annotating ? kLightBlue : AppTheme::light().colors().onSurfaceVariant, 24));
  const QString annotationTip =
      _annotating ? QStringLiteral("پایان حاشیهنویسی") : QStringLiteral("حاشیهنویسی روی صفحه");
  _annotationButton->setToolTip(annotationTip);
  _annotationButton->setAccessibleName(annotationTip);
  _viewer->setInteractive(_controlling() && !_annotating);
}

void SessionPage::_refreshSession() {
  const bool controlling = _controlling();
  _title->setText(QStringLiteral("جلسه ") + _controller->sessionCode().value_or(QString()));
  _roleChip->setText(controlling ? QStringLiteral("کنترلکننده") : QStringLiteral("بیننده"));
  _roleChip->setStyleSheet(
      QStringLiteral("QLabel#roleChip { background: %1; color: #1B1B1F; border-radius: 8px; "
                     "padding: 4px 12px; }")
          .arg((controlling ? kGreen100 : kGrey300).name()));
  _requestControl->setVisible(!controlling);
  _monitorButton->setVisible(_controller->monitorCount() > 1);
  _viewer->setInteractive(controlling && !_annotating);
  _keyArea->systemKeys().setControlling(controlling);  // a session that ends gives the keys back
  _stats->setRole(controlling);
  // A join starts the frame count again.
  _stats->setFrames(_controller->pipeline().frameCount(), _controller->recordedFrames());
}

void SessionPage::_refreshRecording() {
  const bool recording = _controller->isRecording();
  const QString recordTip = recording ? QStringLiteral("توقف ضبط") : QStringLiteral("ضبط جلسه");
  _recordButton->setIcon(recording ? AppTheme::icon(QStringLiteral("stop_circle"), kRed, 24)
                                   : AppTheme::icon(QStringLiteral("fiber_manual_record"),
                                                    AppTheme::light().colors().onSurfaceVariant, 24));
  _recordButton->setToolTip(recordTip);
  _recordButton->setAccessibleName(recordTip);
  _stats->setRecording(recording);
  _stats->setFrames(_controller->pipeline().frameCount(), _controller->recordedFrames());
  // A recording that stopped on its own says why, where its counter stood.
  const std::optional<QString>& failure = _controller->recording().lastError();
  if (!recording && failure) {
    _stats->setRecordingFailure(QStringLiteral("ضبط متوقف شد: %1").arg(*failure));
  }
}

void SessionPage::_refreshChat() {
  // Every new chat message, whoever wrote it, brings the chat into view once this frame is
  // drawn; the open panel is handed the list anew and glides to the newest message.
  // Counted by arrival: the list keeps only the newest messages, so its length stops growing.
  const QList<ChatMessage>& chat = _controller->chat();
  if (_controller->chatReceived() > _seenChatCount) {
    QTimer::singleShot(0, this, [this] { _openChat(false); });
  }
  _seenChatCount = _controller->chatReceived();
  _chatButton->setCount(chat.size());
  _chatDrawer->setMessages(chat);
}

void SessionPage::_showConnection() {
  _stats->setConnection(summarizeConnection(_controller->connState() != OperatorConnState::online,
                                            _controller->pathMonitor(), _controller->pipeline().lastCodec()));
}

void SessionPage::_openPathPanel() {
  if (!_pathPanel) {
    _pathPanel = new PathPanel(_controller, this);
  }
  _pathPanel->refresh();
  _pathPanel->adjustSize();
  QLabel* item = _stats->link();
  const QPoint corner = item->mapToGlobal(QPoint(0, 0));
  _pathPanel->move(corner.x(), corner.y() - _pathPanel->height() - 4);
  _pathPanel->show();
}

bool SessionPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _stats->link()) {
    if (event->type() == QEvent::MouseButtonRelease) {
      _openPathPanel();
      return true;
    }
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        _openPathPanel();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SessionPage::_refreshConnection() {
  const bool steady = _controller->connState() == OperatorConnState::online;
  _showConnection();
  if (!steady) {
    _frozen = true;
  }
  if (!_frozen) {
    _frozenClock->stop();
    _frozenNotice->hide();
    return;
  }
  // Down: how long; back: the notice stays until the first fresh frame.
  QString text;
  if (const std::optional<qint64> since = _controller->link().downSince()) {
    const qint64 seconds = (QDateTime::currentMSecsSinceEpoch() - *since) / 1000;
    text = QStringLiteral("تصویر متوقف است؛ در حال اتصال دوباره به سرور (%1 ثانیه)").arg(seconds);
  } else {
    text = QStringLiteral("اتصال برقرار شد؛ در انتظار تصویر تازه...");
  }
  _frozenNotice->setText(text);
  _frozenNotice->setAccessibleName(text);
  _frozenNotice->show();
  _frozenNotice->raise();
  if (!_frozenClock->isActive()) {
    _frozenClock->start();
  }
}

void SessionPage::_refreshPicture() {
  // The first frame after the link is back ends the frozen notice.
  if (_frozen && _controller->connState() == OperatorConnState::online) {
    _frozen = false;
    _refreshConnection();
  }
  _viewer->refresh();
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
  _stats->setFrames(_controller->pipeline().frameCount(), _controller->recordedFrames());
}

void SessionPage::_fillMonitorMenu() {
  _monitorMenu->clear();
  auto* group = new QActionGroup(_monitorMenu);
  QAction* current = nullptr;
  for (int64_t i = 0; i < _controller->monitorCount(); ++i) {
    QAction* action = _monitorMenu->addAction(QStringLiteral("نمایشگر %1").arg(i + 1));
    action->setCheckable(true);
    action->setActionGroup(group);
    if (i == _controller->monitor()) {
      action->setChecked(true);
      current = action;
    }
    connect(action, &QAction::triggered, this,
            [this, i] { startDetached(_controller->setMonitor(i), "SessionPage.setMonitor"); });
  }
  _monitorMenu->setActiveAction(current);
}

void SessionPage::_fillQualityMenu() {
  _qualityMenu->clear();
  auto* group = new QActionGroup(_qualityMenu);
  QAction* current = nullptr;
  for (std::string_view quality : kQualities) {
    const QString value = QString::fromLatin1(quality.data(), static_cast<qsizetype>(quality.size()));
    QAction* action = _qualityMenu->addAction(qualityLabel(value));
    action->setCheckable(true);
    action->setActionGroup(group);
    action->setData(value);
    if (value == _controller->quality()) {
      action->setChecked(true);
      current = action;
    }
    connect(action, &QAction::triggered, this,
            [this, value] { startDetached(_controller->setQuality(value), "SessionPage.setQuality"); });
  }
  // Not a quality, but the session's other setting; for this session only, off at every start.
  _qualityMenu->addSeparator();
  QAction* systemKeys = _qualityMenu->addAction(QStringLiteral("ارسال کلیدهای سیستمی"));
  systemKeys->setObjectName(QStringLiteral("sendSystemKeysAction"));
  systemKeys->setCheckable(true);
  systemKeys->setChecked(_keyArea->systemKeys().wanted());
  connect(systemKeys, &QAction::toggled, this, [this](bool on) { _keyArea->systemKeys().setWanted(on); });
  _qualityMenu->setActiveAction(current);
}

AnnotationLayer* SessionPage::annotationLayer() const { return _annotationLayer.data(); }

void SessionPage::_openChat(bool focusInput) {
  _chatDrawer->open(_controller->chat(), focusInput);
}

QCoro::Task<> SessionPage::_sendFile() {
  QPointer<SessionPage> self(this);
  const std::optional<QString> path = SendFileDialog::ask(this);
  if (!self) {
    co_return;  // the session ended under the dialog
  }
  _keyArea->setFocus(Qt::OtherFocusReason);
  const QString trimmed = FileSender::pathFromField(path.value_or(QString()));
  if (trimmed.isEmpty()) {
    co_return;
  }
  // The controller outlives the screen, which may go while the file is sent.
  OperatorController* controller = _controller;
  QCoro::Task<> sending = controller->sendFile(trimmed);  // named: GCC 12 mishandles temporaries in co_await
  co_await std::move(sending);
}

}  // namespace qv
