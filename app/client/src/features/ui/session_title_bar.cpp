/*
 * Builds the session's row of buttons and menus once in the constructor, then changes it in place
 * through the setters. Clicks on the buttons without a menu leave as signals and alter nothing
 * here, so an icon or chip changes only when the owner calls the matching setter back. The monitor
 * and quality menus work differently: setters merely store the current values, and the entries are
 * rebuilt from them each time the menu is about to open. The session menu is filled once, and its
 * checkable entries hold their own state.
 */
#include "features/ui/session_title_bar.h"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <tuple>

#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/ui/chat_button.h"
#include "features/ui/session_colors.h"
#include "models/quality.h"

namespace qv {

using namespace session_colors;

namespace {

// The tip doubles as the accessible name because the button has an icon but no text for a screen
// reader to speak. The parent owns the returned button.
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

// Hands back two objects: the button as the result and its empty menu through `menu`, which must
// not be null. The caller fills the menu, either at once or on aboutToShow.
QToolButton* menuButton(QWidget* parent, const char* objectName, const QString& ligature, const QString& tip,
                        const char* menuName, QMenu** menu) {
  QToolButton* button = iconButton(parent, objectName, ligature, AppTheme::light().colors().onSurfaceVariant, tip);
  *menu = new QMenu(button);
  (*menu)->setObjectName(QString::fromLatin1(menuName));
  // setMenu takes no ownership; the menu is deleted with the button because the button is its
  // parent.
  button->setMenu(*menu);
  // With InstantPopup a press opens the menu straight away, so these buttons need no clicked
  // handler.
  button->setPopupMode(QToolButton::InstantPopup);
  return button;
}

}  // namespace

SessionTitleBar::SessionTitleBar(QWidget* parent) : QFrame(parent), _quality(defaultQuality()) {
  const AppTheme& theme = AppTheme::light();
  const QColor iconColor = theme.colors().onSurfaceVariant;
  setObjectName(QStringLiteral("sessionTitleBar"));
  // The selector names this one frame, so the background does not spread to child widgets. It must
  // match the object name set just above.
  setStyleSheet(QStringLiteral("QFrame#sessionTitleBar { background: %1; }").arg(theme.colors().surfaceContainer.name()));

  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("sessionTitle"));
  _title->setTextFormat(Qt::PlainText);  // the session code comes from the server
  // Tahoma draws the title and the code; the marks that keep the code's order are invisible,
  // and a fallback font taken for them would make the line taller and move the title down.
  QFont titleFont = theme.pixelFont(16, QFont::Bold);
  titleFont.setStyleStrategy(QFont::NoFontMerging);
  _title->setFont(titleFont);

  _roleChip = new QLabel(this);
  _roleChip->setObjectName(QStringLiteral("roleChip"));
  _roleChip->setTextFormat(Qt::PlainText);

  // Created with the same icon colour and tip that setAnnotating(false) gives, so the constructor
  // need not call that setter at the end.
  _annotationButton = iconButton(this, "annotationButton", QStringLiteral("draw"), iconColor,
                                 QStringLiteral("حاشیهنویسی روی صفحه"));
  connect(_annotationButton, &QToolButton::clicked, this, &SessionTitleBar::annotationToggled);

  _requestControl = new QToolButton(this);
  _requestControl->setObjectName(QStringLiteral("requestControlButton"));
  _requestControl->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _requestControl->setIcon(AppTheme::icon(QStringLiteral("mouse"), theme.colors().primary, 20));
  _requestControl->setText(QStringLiteral("درخواست کنترل"));
  _requestControl->setAccessibleName(_requestControl->text());
  _requestControl->setCursor(Qt::PointingHandCursor);
  connect(_requestControl, &QToolButton::clicked, this, &SessionTitleBar::controlRequested);

  _monitorButton = menuButton(this, "monitorMenuButton", QStringLiteral("monitor"), QStringLiteral("انتخاب نمایشگر"),
                              "monitorMenu", &_monitorMenu);
  // Hidden to agree with the initial count of one monitor, until setMonitors reports more.
  _monitorButton->setVisible(false);
  connect(_monitorMenu, &QMenu::aboutToShow, this, &SessionTitleBar::_fillMonitorMenu);

  _qualityButton = menuButton(this, "qualityMenuButton", QStringLiteral("hd"), QStringLiteral("کیفیت تصویر"),
                              "qualityMenu", &_qualityMenu);
  connect(_qualityMenu, &QMenu::aboutToShow, this, &SessionTitleBar::_fillQualityMenu);

  _chatButton = new ChatButton(this);
  connect(_chatButton, &QToolButton::clicked, this, &SessionTitleBar::chatOpened);

  // Gets no icon, tip or accessible name here; setRecording(false) at the end of the constructor
  // supplies all three.
  _recordButton = new QToolButton(this);
  _recordButton->setObjectName(QStringLiteral("recordButton"));
  _recordButton->setProperty("qvIcon", true);
  _recordButton->setIconSize(QSize(24, 24));
  _recordButton->setCursor(Qt::PointingHandCursor);
  connect(_recordButton, &QToolButton::clicked, this, &SessionTitleBar::recordingToggled);

  _sendFileButton = iconButton(this, "sendFileButton", QStringLiteral("upload_file"), iconColor,
                               QStringLiteral("ارسال فایل به مشتری"));
  connect(_sendFileButton, &QToolButton::clicked, this, &SessionTitleBar::sendFileChosen);

  // Choices of the session that need no place of their own in the bar.
  QMenu* sessionMenu = nullptr;
  _sessionButton = menuButton(this, "sessionMenuButton", QStringLiteral("more_vert"), QStringLiteral("گزینه‌های جلسه"),
                              "sessionMenu", &sessionMenu);
  _clipboardSync = sessionMenu->addAction(QStringLiteral("همگام‌سازی کلیپ‌بورد"));
  _clipboardSync->setObjectName(QStringLiteral("clipboardSyncAction"));
  _clipboardSync->setCheckable(true);
  // toggled also fires when setClipboardSync changes the check, so listeners hear changes made by
  // code as well as by the operator.
  connect(_clipboardSync, &QAction::toggled, this, &SessionTitleBar::clipboardSyncToggled);
  sessionMenu->addSeparator();
  auto* viewModes = new QActionGroup(sessionMenu);
  viewModes->setExclusive(true);
  // Each tuple carries the address of a member pointer, so assigning through `action` fills
  // _fitToWindow or _actualSize itself. The lambda copies `mode` under a new name because C++17
  // does not let a lambda capture a structured binding directly.
  for (auto [action, name, label, mode] :
       {std::tuple{&_fitToWindow, "fitToWindowAction", QStringLiteral("اندازهٔ پنجره"), ViewMode::fitToWindow},
        std::tuple{&_actualSize, "actualSizeAction", QStringLiteral("اندازهٔ واقعی"), ViewMode::actualSize}}) {
    *action = sessionMenu->addAction(label);
    (*action)->setObjectName(QString::fromLatin1(name));
    (*action)->setCheckable(true);
    (*action)->setActionGroup(viewModes);
    // Triggered, not toggled: only the operator's choice is reported, never setViewMode's.
    connect(*action, &QAction::triggered, this, [this, chosen = mode] { emit viewModeChosen(chosen); });
  }
  // Done after both actions joined the exclusive group, which from then on keeps exactly one of
  // them checked.
  _fitToWindow->setChecked(true);

  _leaveButton = iconButton(this, "leaveButton", QStringLiteral("call_end"), kRed, QStringLiteral("خروج از جلسه"));
  connect(_leaveButton, &QToolButton::clicked, this, &SessionTitleBar::leaveChosen);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 6, 8, 6);
  row->setSpacing(4);
  row->addWidget(_title);
  // The stretch takes all the spare width, leaving the title at the start edge and pushing the
  // controls to the end edge.
  row->addStretch(1);
  // The session's options stand first, so the controls keep the places operators know.
  for (QWidget* control : std::initializer_list<QWidget*>{
           _sessionButton, _roleChip, _annotationButton, _requestControl, _monitorButton, _qualityButton,
           _chatButton, _recordButton, _sendFileButton, _leaveButton}) {
    row->addWidget(control);
  }

  // Tab goes through the controls in reading order.
  QWidget* previous = _annotationButton;
  // Chains neighbouring pairs: annotation to request, request to monitor, and so on to leave. The
  // session button comes next to last here although it stands first among the controls in the row.
  // The ends of this chain must stay the widgets that firstControl and lastControl return.
  for (QWidget* next : std::initializer_list<QWidget*>{_requestControl, _monitorButton, _qualityButton, _chatButton,
                                                       _recordButton, _sendFileButton, _sessionButton, _leaveButton}) {
    setTabOrder(previous, next);
    previous = next;
  }

  // These setters use the widgets made above, so they can run only once everything exists.
  setSessionCode(std::nullopt);
  setControlling(false);
  setRecording(false);
}

QWidget* SessionTitleBar::firstControl() const { return _annotationButton; }

QWidget* SessionTitleBar::lastControl() const { return _leaveButton; }

// Without a code the title is just the word for session.
void SessionTitleBar::setSessionCode(const std::optional<QString>& code) {
  // The code is read out on the phone: it keeps its own order inside the Persian title.
  _title->setText(QStringLiteral("جلسه ") + (code ? isolatedLeftToRight(*code) : QString()));
}

void SessionTitleBar::setControlling(bool controlling) {
  _roleChip->setText(controlling ? QStringLiteral("کنترلکننده") : QStringLiteral("بیننده"));
  _roleChip->setStyleSheet(QStringLiteral("QLabel#roleChip { background: %1; color: #1B1B1F; border-radius: 8px; "
                                          "padding: 4px 12px; }")
                               .arg((controlling ? kGreen100 : kGrey300).name()));
  _requestControl->setVisible(!controlling);
}

// `current` counts from zero. With count 2 and current 1 the button appears and the second entry
// is checked at the next opening; with count 1 the button hides.
void SessionTitleBar::setMonitors(int64_t count, int64_t current) {
  _monitorCount = count;
  _monitor = current;
  _monitorButton->setVisible(count > 1);
}

// Only stored: the quality menu compares its entries with this value when it next opens.
void SessionTitleBar::setQuality(const QString& quality) { _quality = quality; }

void SessionTitleBar::setRecording(bool recording) {
  const QString tip = recording ? QStringLiteral("توقف ضبط") : QStringLiteral("ضبط جلسه");
  _recordButton->setIcon(recording ? AppTheme::icon(QStringLiteral("stop_circle"), kRed, 24)
                                   : AppTheme::icon(QStringLiteral("fiber_manual_record"),
                                                    AppTheme::light().colors().onSurfaceVariant, 24));
  _recordButton->setToolTip(tip);
  _recordButton->setAccessibleName(tip);
}

void SessionTitleBar::setAnnotating(bool annotating) {
  _annotationButton->setIcon(AppTheme::icon(QStringLiteral("draw"),
                                            annotating ? kLightBlue : AppTheme::light().colors().onSurfaceVariant, 24));
  const QString tip = annotating ? QStringLiteral("پایان حاشیهنویسی") : QStringLiteral("حاشیهنویسی روی صفحه");
  _annotationButton->setToolTip(tip);
  _annotationButton->setAccessibleName(tip);
}

void SessionTitleBar::setChatCount(qsizetype count) { _chatButton->setCount(count); }

// Setting the value it already has emits nothing; a real change emits clipboardSyncToggled.
void SessionTitleBar::setClipboardSync(bool on) { _clipboardSync->setChecked(on); }

// Checking one action unchecks the other through their group. setChecked never emits triggered, so
// viewModeChosen stays silent.
void SessionTitleBar::setViewMode(ViewMode mode) {
  (mode == ViewMode::actualSize ? _actualSize : _fitToWindow)->setChecked(true);
}

void SessionTitleBar::_fillMonitorMenu() {
  // The menu owns the entries added through addAction, so clearing deletes them and their
  // connections with them. Without this, every opening would append another set.
  _monitorMenu->clear();
  auto* group = new QActionGroup(_monitorMenu);
  QAction* current = nullptr;
  for (int64_t i = 0; i < _monitorCount; ++i) {
    // People count from one, the signal from zero: index 0 reads as monitor 1, yet choosing it
    // emits monitorChosen(0).
    QAction* action = _monitorMenu->addAction(QStringLiteral("نمایشگر %1").arg(i + 1));
    action->setCheckable(true);
    action->setActionGroup(group);
    if (i == _monitor) {
      action->setChecked(true);
      current = action;
    }
    // A choice does not update _monitor; the next opening checks whatever setMonitors gave last.
    connect(action, &QAction::triggered, this, [this, i] { emit monitorChosen(i); });
  }
  // Highlights the current entry. If _monitor matches no index, nothing is checked and the null
  // pointer leaves nothing highlighted.
  _monitorMenu->setActiveAction(current);
}

void SessionTitleBar::_fillQualityMenu() {
  _qualityMenu->clear();
  auto* group = new QActionGroup(_qualityMenu);
  QAction* current = nullptr;
  for (std::string_view quality : kQualities) {
    // A string_view need not end in a zero byte, so the length is passed explicitly.
    const QString value = QString::fromLatin1(quality.data(), static_cast<qsizetype>(quality.size()));
    QAction* action = _qualityMenu->addAction(qualityLabel(value));
    action->setCheckable(true);
    action->setActionGroup(group);
    action->setData(value);
    if (value == _quality) {
      action->setChecked(true);
      current = action;
    }
    // Captures its own copy of the raw value, since the loop's variable is gone by the time the
    // entry is triggered. The signal carries that value, not the Persian label.
    connect(action, &QAction::triggered, this, [this, value] { emit qualityChosen(value); });
  }
  // Not a quality, but the session's other setting; for this session only, off at every start.
  _qualityMenu->addSeparator();
  // Left out of the quality group, so switching it does not uncheck the chosen quality.
  QAction* systemKeys = _qualityMenu->addAction(QStringLiteral("ارسال کلیدهای سیستمی"));
  systemKeys->setObjectName(QStringLiteral("sendSystemKeysAction"));
  systemKeys->setCheckable(true);
  // Set before the connection below is made; otherwise rebuilding the menu with the option on
  // would emit systemKeysToggled without any choice by the operator.
  systemKeys->setChecked(_systemKeys);
  connect(systemKeys, &QAction::toggled, this, [this](bool on) {
    _systemKeys = on;
    emit systemKeysToggled(on);
  });
  _qualityMenu->setActiveAction(current);
}

QString SessionTitleBar::qualityLabel(const QString& value) {
  // Guards the number of qualities only: a renamed value still compiles and falls through to the
  // default below.
  static_assert(kQualities.size() == 5, "every quality needs its label");
  static const QHash<QString, QString> labels = {
      {QStringLiteral("Auto"), QStringLiteral("خودکار")},
      {QStringLiteral("High"), QStringLiteral("بالا")},
      {QStringLiteral("Medium"), QStringLiteral("متوسط")},
      {QStringLiteral("Low"), QStringLiteral("پایین")},
      {QStringLiteral("VeryLow"), QStringLiteral("خیلی پایین")},
  };
  // A value without an entry is shown as it is, so "Auto" gives its Persian label while an
  // unlisted "Ultra" would stay "Ultra".
  return labels.value(value, value);
}

}  // namespace qv
