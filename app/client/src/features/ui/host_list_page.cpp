/*
 * Switches between three views in one stack: the host list, a running session and a recording
 * player. The operator controller and the auth controller hold the state; their change signals
 * lead to small refresh methods that read it again and update the widgets, so nothing is passed
 * along with a signal here. The list page stays for the page's whole life, while the session and
 * player pages are created on demand and deleted later. The first showing starts the connection,
 * and signing out disconnects before it logs out.
 */
#include "features/ui/host_list_page.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "common/detached.h"
#include "common/report_unhandled.h"
#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/auth/auth_controller.h"
#include "features/player/player_page.h"
#include "features/player/recordings_bar.h"
#include "features/session/operator_controller.h"
#include "features/ui/circular_progress.h"
#include "features/ui/folders_menu.h"
#include "features/ui/session_page.h"

namespace qv {

namespace {

// The filled circle in front of the connection text.
class StateDot : public QWidget {
 public:
  explicit StateDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
  void setColor(const QColor& color) {
    _color = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawEllipse(rect());
  }

 private:
  QColor _color = Qt::gray;
};

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // host names and codes come from outside
  return label;
}

// One card per host: badge, title and subtitle, and the request button.
QWidget* hostTile(const HostInfo& host, OperatorController* controller, QWidget* parent,
                  QPushButton** button) {
  const AppTheme& theme = AppTheme::light();
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("hostTile"));
  card->setAccessibleName(host.companyName.value_or(host.customerCode));
  card->setStyleSheet(QStringLiteral("QFrame#hostTile { background: %1; border-radius: 12px; }")
                          .arg(theme.colors().surfaceContainerLow.name()));

  auto* badge = new QLabel(card);
  badge->setObjectName(QStringLiteral("hostBadge"));
  // Half of this size is the 20 px radius in the style sheet below, which makes the badge a
  // circle; change the two together.
  badge->setFixedSize(40, 40);
  badge->setAlignment(Qt::AlignCenter);
  // Green while the host waits for access, grey otherwise. The property below exposes the same
  // state without anyone having to read the style sheet.
  const QColor badgeColor = host.isWaitingForAccess ? QColor(0x2E, 0x7D, 0x32) : QColor(0x75, 0x75, 0x75);
  badge->setProperty("waiting", host.isWaitingForAccess);
  badge->setStyleSheet(QStringLiteral("QLabel#hostBadge { background: %1; border-radius: 20px; }")
                           .arg(badgeColor.name()));
  badge->setPixmap(AppTheme::icon(QStringLiteral("computer"), Qt::white, 22).pixmap(22, 22));

  // The customer code stands in when there is no company name, as it does for the card's
  // accessible name above.
  auto* title = plainLabel(host.companyName.value_or(host.customerCode), card);
  title->setObjectName(QStringLiteral("hostTitle"));
  title->setFont(theme.pixelFont(16, QFont::Bold));
  // Code 1234 without a Windows version reads "کد: 1234 • —".
  auto* subtitle = plainLabel(QStringLiteral("کد: ") + host.customerCode + QStringLiteral(" • ") +
                                  host.windowsVersion.value_or(QStringLiteral("—")),
                              card);
  subtitle->setObjectName(QStringLiteral("hostSubtitle"));
  QPalette subtle = subtitle->palette();
  subtle.setColor(QPalette::WindowText, theme.colors().onSurfaceVariant);
  subtitle->setPalette(subtle);

  // A Latin company name would otherwise sit at the far edge of a right-to-left card.
  const Qt::Alignment start =
      Qt::AlignAbsolute | Qt::AlignVCenter |
      (QGuiApplication::layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
  // AlignAbsolute, part of this value, stops Qt from mirroring left and right by itself; the side
  // was already chosen from the layout direction.
  title->setAlignment(start);
  subtitle->setAlignment(start);
  // A company name reads in its own direction ("Sample Trading Co." keeps its dot at the end).
  setDirectedText(title, title->text());

  // Also handed back through `button`, because the page enables and disables the buttons of all
  // tiles together.
  auto* connectButton = new QPushButton(QStringLiteral("اتصال"), card);
  connectButton->setProperty("qvFilled", true);  // the theme's filled style
  connectButton->setObjectName(QStringLiteral("hostConnectButton"));
  connectButton->setAccessibleName(QStringLiteral("اتصال"));
  connectButton->setIcon(AppTheme::icon(QStringLiteral("login"), theme.colors().onPrimary, 18, true));
  connectButton->setIconSize(QSize(18, 18));
  connectButton->setCursor(Qt::PointingHandCursor);
  // Copied for the click handler, which runs long after the `host` reference has ended.
  const QString deviceId = host.deviceId;
  QObject::connect(connectButton, &QPushButton::clicked, card, [controller, deviceId] {
    // Not connected (the button is enabled only while online): reported, and nothing is pending.
    try {
      // An exception must not escape from a slot into Qt's event loop, so whatever is thrown here
      // is caught and reported.
      controller->requestAccess(deviceId);
    } catch (...) {
      reportUnhandled("HostTile.requestAccess", std::current_exception());
    }
  });
  *button = connectButton;

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(title);
  texts->addWidget(subtitle);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(16);
  row->addWidget(badge);
  row->addLayout(texts, 1);
  row->addWidget(connectButton);
  return card;
}

}  // namespace

// Shown while a request is pending: progress, the waiting text and "انصراف".
class HostListPage::PendingBanner : public QFrame {
 public:
  PendingBanner(OperatorController* controller, QWidget* parent) : QFrame(parent) {
    const AppTheme& theme = AppTheme::light();
    setObjectName(QStringLiteral("pendingBanner"));
    setStyleSheet(QStringLiteral("QFrame#pendingBanner { background: %1; }")
                      .arg(theme.colors().secondaryContainer.name()));
    auto* progress = new CircularProgress(20, 2.5, this);
    progress->setColor(theme.colors().primary);
    _text = plainLabel(QString(), this);
    _text->setObjectName(QStringLiteral("pendingText"));
    markStatus(_text);
    auto* cancel = new QPushButton(QStringLiteral("انصراف"), this);
    cancel->setObjectName(QStringLiteral("pendingCancel"));
    cancel->setAccessibleName(QStringLiteral("انصراف"));
    cancel->setFlat(true);
    cancel->setCursor(Qt::PointingHandCursor);
    QObject::connect(cancel, &QPushButton::clicked, this, [controller] { controller->cancelRequest(); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    row->addWidget(progress);
    row->addWidget(_text, 1);
    row->addWidget(cancel);
  }

  // The page calls this at every request change, even when the wording is the same. Comparing
  // first keeps an unchanged text from being announced again.
  void setText(const QString& text) {
    if (_text->text() != text) {
      _text->setText(text);
      announceChange(_text);
    }
  }

 private:
  QLabel* _text;
};

// Full-width strip: a dot and a text in the state's colour, the strip at 12 % of that colour.
class HostListPage::ConnBar : public QFrame {
 public:
  explicit ConnBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("connBar"));
    _dot = new StateDot(this);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("connBarText"));
    _text->setTextFormat(Qt::PlainText);
    markStatus(_text);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    row->addWidget(_dot);
    row->addWidget(_text, 1);
  }

  // Called at every connection change. The text is set and announced only when it differs, while
  // the colours are applied each time.
  void setState(const QString& text, const QColor& color) {
    if (_text->text() != text) {
      _text->setText(text);
      announceChange(_text);  // heard without moving the focus to the bar
    }
    setAccessibleName(text);
    _dot->setColor(color);
    // An alpha of 31 out of 255 is the 12 %. The online green 0x2E7D32 becomes rgba(46, 125, 50,
    // 31).
    setStyleSheet(QStringLiteral("QFrame#connBar { background: rgba(%1, %2, %3, 31); }")
                      .arg(color.red())
                      .arg(color.green())
                      .arg(color.blue()));
  }

 private:
  StateDot* _dot;
  QLabel* _text;
};

// Builds the widgets, connects the signals, then fills in the current state. Both controllers are
// kept as plain pointers and used from slots and click handlers, so they must outlive the page.
HostListPage::HostListPage(AuthController* auth, OperatorController* controller, QWidget* parent)
    : QWidget(parent), _auth(auth), _controller(controller) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("hostListPage"));
  setAutoFillBackground(true);

  _listPage = new QWidget(this);
  auto* titleBar = new QFrame(_listPage);
  titleBar->setObjectName(QStringLiteral("hostListTitleBar"));
  titleBar->setStyleSheet(QStringLiteral("QFrame#hostListTitleBar { background: %1; }")
                              .arg(theme.colors().surfaceContainer.name()));
  auto* title = new QLabel(QStringLiteral("سیستمهای آماده پشتیبانی"), titleBar);
  title->setObjectName(QStringLiteral("hostListTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(theme.pixelFont(20, QFont::Bold));

  _operatorName = new QLabel(titleBar);
  _operatorName->setObjectName(QStringLiteral("operatorName"));
  _operatorName->setTextFormat(Qt::PlainText);  // the server's text

  auto* signOut = new QToolButton(titleBar);
  signOut->setObjectName(QStringLiteral("signOutButton"));
  signOut->setProperty("qvIcon", true);
  signOut->setIcon(AppTheme::icon(QStringLiteral("logout"), theme.colors().onSurfaceVariant, 24,
                                  layoutDirection() == Qt::RightToLeft));
  signOut->setIconSize(QSize(24, 24));
  signOut->setToolTip(QStringLiteral("خروج"));
  signOut->setAccessibleName(QStringLiteral("خروج"));
  signOut->setCursor(Qt::PointingHandCursor);
  // A click handler cannot await a coroutine, so the sign-out is started detached and goes on
  // after the click returns.
  connect(signOut, &QToolButton::clicked, this,
          [this] { startDetached(_signOut(), "HostListPage._signOut"); });

  auto* titleRow = new QHBoxLayout(titleBar);
  titleRow->setContentsMargins(16, 8, 8, 8);
  titleRow->setSpacing(8);
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  titleRow->addWidget(new FoldersMenu(titleBar));
  titleRow->addWidget(_operatorName);
  titleRow->addWidget(signOut);

  _connBar = new ConnBar(_listPage);
  _banner = new PendingBanner(_controller, _listPage);
  // Why the last session or request ended, or why connecting failed; plain text from us only.
  _noticeRow = new QWidget(_listPage);
  _noticeRow->setObjectName(QStringLiteral("hostListNoticeRow"));
  _noticeRow->setAttribute(Qt::WA_StyledBackground);
  _noticeRow->setStyleSheet(QStringLiteral("QWidget#hostListNoticeRow { background: %1; }")
                                .arg(theme.colors().errorContainer.name()));
  _notice = new QLabel(_noticeRow);
  _notice->setObjectName(QStringLiteral("hostListNotice"));
  _notice->setTextFormat(Qt::PlainText);
  _notice->setWordWrap(true);
  _notice->setContentsMargins(16, 8, 16, 8);
  _notice->setStyleSheet(QStringLiteral("QLabel#hostListNotice { background: %1; color: %2; }")
                             .arg(theme.colors().errorContainer.name(), theme.colors().onSurface.name()));
  _retry = new QPushButton(QStringLiteral("تلاش دوباره"), _noticeRow);
  _retry->setObjectName(QStringLiteral("retryConnectButton"));
  _retry->setAccessibleName(_retry->text());
  _retry->setCursor(Qt::PointingHandCursor);
  connect(_retry, &QPushButton::clicked, this, [this] { _controller->retryConnect(); });
  auto* noticeLine = new QHBoxLayout(_noticeRow);
  noticeLine->setContentsMargins(0, 0, 0, 0);
  noticeLine->addWidget(_notice, 1);
  noticeLine->addWidget(_retry, 0, Qt::AlignVCenter);
  noticeLine->addSpacing(16);

  _empty = new QLabel(QStringLiteral("هیچ سیستمی آنلاین نیست."), _listPage);
  _empty->setObjectName(QStringLiteral("hostListEmpty"));
  _empty->setTextFormat(Qt::PlainText);
  _empty->setAlignment(Qt::AlignCenter);
  QPalette emptyPalette = _empty->palette();
  emptyPalette.setColor(QPalette::WindowText, theme.colors().onSurfaceVariant);
  _empty->setPalette(emptyPalette);
  _empty->setFont(theme.pixelFont(16));

  _scroll = new QScrollArea(_listPage);
  _scroll->setObjectName(QStringLiteral("hostList"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area resizes this holder. _rebuildHosts() finds it again through the layout's
  // parentWidget() and makes it the parent of new tiles.
  auto* tilesHolder = new QWidget(_scroll);
  _tiles = new QVBoxLayout(tilesHolder);
  _tiles->setContentsMargins(16, 16, 16, 16);
  _tiles->setSpacing(8);
  _scroll->setWidget(tilesHolder);

  auto* column = new QVBoxLayout(_listPage);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleBar);
  column->addWidget(_connBar);
  column->addWidget(_banner);
  column->addWidget(_noticeRow);
  _recordingsBar = new RecordingsBar(_controller, _listPage);
  connect(_recordingsBar, &RecordingsBar::openRequested, this, &HostListPage::openRecording);
  column->addWidget(_recordingsBar);
  // The empty text and the list share the remaining height; _rebuildHosts() shows one and hides
  // the other.
  column->addWidget(_empty, 1);
  column->addWidget(_scroll, 1);

  // Holds the list page from the start. Session and player pages join it when needed and are
  // removed before their deletion.
  _stack = new QStackedLayout(this);
  _stack->addWidget(_listPage);

  connect(_auth, &AuthController::changed, this, &HostListPage::_refreshOperator);
  connect(_controller, &OperatorController::sessionChanged, this, &HostListPage::_showSessionOrList);
  connect(_controller, &OperatorController::connectionChanged, this, &HostListPage::_refreshConnection);
  connect(_controller, &OperatorController::requestChanged, this, &HostListPage::_refreshRequest);
  connect(_controller, &OperatorController::hostsChanged, this, &HostListPage::_rebuildHosts);
  // The signals report only later changes, so every part is filled once by hand.
  // _refreshConnection() runs before there are tiles and finds no buttons to set; _rebuildHosts()
  // makes up for it by refreshing the new ones itself.
  _refreshOperator();
  _refreshConnection();
  _rebuildHosts();
  _refreshRequest();
  _showSessionOrList();
}

// Null while no session is shown: _showSessionOrList() creates the page and clears the pointer.
SessionPage* HostListPage::sessionPage() const { return _sessionPage.data(); }

PlayerPage* HostListPage::playerPage() const { return _playerPage.data(); }

// Reuses the player page if one is open, so a second recording replaces the first in the same
// page. During a session the file is opened but the session stays in front; the player comes up
// once the session has ended.
void HostListPage::openRecording(const QString& path) {
  if (!_playerPage) {
    _playerPage = new PlayerPage(_controller->h264Decoder(), this);
    _stack->addWidget(_playerPage);
    connect(_playerPage, &PlayerPage::closeRequested, this, [this] {
      // Called from the page's own button: delete it later.
      _stack->removeWidget(_playerPage);
      // Out of the stack, the page is still a visible child of this widget until the deferred
      // deletion runs, so it is hidden at once.
      _playerPage->hide();
      _playerPage->deleteLater();
      // Cleared before the next call, which would otherwise pick the dying page again. It also
      // makes the next openRecording() build a new one.
      _playerPage = nullptr;
      _showSessionOrList();
    });
  }
  _playerPage->open(path);
  _showSessionOrList();
}

// Runs at each showing, for instance after the window was minimised, but the flag lets only the
// first one start a connection.
void HostListPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_connectRequested) {
    return;
  }
  // Set before the queued call, so a second show event arriving ahead of it does not queue
  // another.
  _connectRequested = true;
  // After the first frame: the page appears at once, the connection follows.
  QTimer::singleShot(0, this, [this] {
    // Checked when the timer fires, not when it was queued: an attempt may have begun in between.
    if (_controller->connState() == OperatorConnState::offline) {
      startDetached(_controller->connect(), "HostListPage.connect");
    }
  });
}

// An empty result means there is nothing to tell. _refreshRequest() relies on that to hide the
// notice and to choose the banner's default text.
QString HostListPage::statusText(OperatorStatus status) {
  switch (status) {
    case OperatorStatus::waitingForCustomer:
      return QStringLiteral("در انتظار تأیید مشتری...");
    case OperatorStatus::connectFailed:
      return QStringLiteral("اتصال به سرور ناموفق بود");
    case OperatorStatus::sessionEnded:
      return QStringLiteral("جلسه از سوی سرور پایان یافت.");
    case OperatorStatus::accessRevoked:
      return QStringLiteral("مشتری دسترسی را لغو کرد؛ جلسه پایان یافت.");
    case OperatorStatus::requestLost:
      return QStringLiteral("اتصال در انتظار تأیید قطع شد؛ دوباره درخواست دهید.");
    case OperatorStatus::relayFailed:
      return QStringLiteral("ارتباط تصویر جلسه برقرار نشد؛ جلسه پایان یافت.");
    case OperatorStatus::none:
      break;
  }
  return {};
}

// Picks the view by rank: a session first, then an open player, then the list. It works from the
// current state alone, so it may be called at any time and repeated calls change nothing. When a
// session ends over an open recording, the session page goes and the player shows again.
void HostListPage::_showSessionOrList() {
  if (_controller->sessionCode()) {
    // Later session changes keep the same page; a new one is built only after the old one has been
    // let go below.
    if (!_sessionPage) {
      _sessionPage = new SessionPage(_controller, this);
      _stack->addWidget(_sessionPage);
    }
    _stack->setCurrentWidget(_sessionPage);
    return;
  }
  if (_sessionPage) {
    // May be inside one of its own handlers (the leave button): delete it later.
    _stack->removeWidget(_sessionPage);
    _sessionPage->hide();
    _sessionPage->deleteLater();
    // Cleared now rather than at the deletion, so a session starting in the meantime gets a page
    // of its own.
    _sessionPage = nullptr;
  }
  if (_playerPage) {
    _stack->setCurrentWidget(_playerPage);
    return;
  }
  _stack->setCurrentWidget(_listPage);
}

// Shows the full name, or the user name when there is none, and nothing once the session is gone.
void HostListPage::_refreshOperator() {
  const auto& session = _auth->session();
  _operatorName->setText(session ? session->fullName.value_or(session->username) : QString());
}

// Brings the bar, the retry button and the tiles' buttons in line with the connection state, since
// all three depend on it.
void HostListPage::_refreshConnection() {
  switch (_controller->connState()) {
    case OperatorConnState::online:
      _connBar->setState(QStringLiteral("متصل به سرور"), QColor(0x2E, 0x7D, 0x32));
      break;
    case OperatorConnState::connecting:
      _connBar->setState(QStringLiteral("در حال اتصال..."), QColor(0xEF, 0x6C, 0x00));
      break;
    case OperatorConnState::offline:
      _connBar->setState(QStringLiteral("قطع"), QColor(Qt::gray));
      break;
  }
  // An attempt under way is not started twice.
  _retry->setEnabled(_controller->connState() == OperatorConnState::offline);
  _refreshConnectButtons();
}

// One status text serves two places: the banner while a request is pending, the notice row
// otherwise, so the two are not visible together. With connectFailed and nothing pending, the row
// shows the failure and the retry button. With status none and a request pending, the banner shows
// the waiting text and the row is hidden.
void HostListPage::_refreshRequest() {
  const bool pending = _controller->pendingDeviceId().has_value();
  _banner->setVisible(pending);
  const QString text = statusText(_controller->status());
  // The waiting text fills in for an empty status, so the banner has words even before a status is
  // set.
  _banner->setText(text.isEmpty() ? statusText(OperatorStatus::waitingForCustomer) : text);
  _notice->setText(text);
  _notice->setAccessibleName(text);
  const bool noticed = !pending && !text.isEmpty();
  _notice->setVisible(noticed);
  _noticeRow->setVisible(noticed);
  // The button sits inside the notice row, so it also disappears with the row while a request is
  // pending.
  _retry->setVisible(_controller->status() == OperatorStatus::connectFailed);
  _refreshConnectButtons();
}

// Replaces all tiles instead of comparing lists. The order matters: remember the scroll position,
// drop the old buttons and tiles, add the new ones, then restore the position and the enabled
// state.
void HostListPage::_rebuildHosts() {
  const QList<HostInfo> hosts = _controller->hosts();
  // A new list keeps the operator's place in it.
  const int scrolled = _scroll->verticalScrollBar()->value();
  // Emptied before the tiles go, so no pointer to a deleted button is left for
  // _refreshConnectButtons().
  _connectButtons.clear();
  // Runs until takeAt() returns null. The trailing stretch is taken out as well; it has no widget,
  // hence the check inside.
  while (QLayoutItem* item = _tiles->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Deletion is deferred so that a rebuild set off from a tile's own click does not destroy
      // the button under it. Until then the old tile would still be seen, so it is hidden.
      w->hide();
      w->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting it does not delete the widget.
    delete item;
  }
  for (const HostInfo& host : hosts) {
    QPushButton* button = nullptr;
    _tiles->addWidget(hostTile(host, _controller, _tiles->parentWidget(), &button));
    _connectButtons.append(button);
  }
  // Keeps a few tiles at the top instead of spreading them over the height. It has to be added
  // each time, because the loop above removes it.
  _tiles->addStretch(1);
  _empty->setVisible(hosts.isEmpty());
  _scroll->setVisible(!hosts.isEmpty());
  // setValue() clamps to the bar's current range, so the tiles are laid out before the old
  // position is asked for. A position beyond the end of a shorter list becomes its last one.
  _tiles->activate();
  _scroll->verticalScrollBar()->setValue(scrolled);
  // New buttons start out enabled, whatever the connection, until this sets them.
  _refreshConnectButtons();
}

void HostListPage::_refreshConnectButtons() {
  // The list comes on the presence hub, and the session hub that carries a request may still be
  // starting or coming back: a click then would go nowhere and wait forever.
  const bool ready = _controller->connState() == OperatorConnState::online &&
                     !_controller->pendingDeviceId().has_value();
  // One rule for all tiles: a request pending for one host disables the buttons of the others too.
  // as_const keeps the loop from detaching the list.
  for (QPushButton* button : std::as_const(_connectButtons)) {
    button->setEnabled(ready);
  }
}

QCoro::Task<> HostListPage::_signOut() {
  // Copied into the coroutine's own frame, so the part after the wait does not have to read it
  // from the page.
  AuthController* auth = _auth;
  // Logging out waits for this, so the connection is closed while the page and its controllers are
  // still in place.
  co_await _controller->disconnect();
  // logout() replaces this page; nothing of it is touched after.
  auth->logout();
}

}  // namespace qv
