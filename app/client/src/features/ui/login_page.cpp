/*
 * Builds the sign-in form and keeps it in step with two state holders: the auth controller, which
 * carries the busy flag and the error, and the optional server settings, which carry the address.
 * Their changed signals lead to _refresh and _refreshServer, which read the current state again
 * and set the widgets from it. Sign-in runs through _submit, a coroutine started from the button
 * or from Enter in the password field; its outcome comes back through the controller's signal, not
 * through a return value. The foldable server part is driven by its toggle's checked state, and
 * stays hidden when there are no server settings.
 */
#include "features/ui/login_page.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/detached.h"
#include "core/config/server_settings.h"
#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "features/auth/auth_controller.h"
#include "features/ui/circular_progress.h"

namespace qv {

namespace {

// Shared because _refresh empties the button's text while busy and has to put the same word back
// afterwards.
const QString signInText = QStringLiteral("ورود");
const QString advancedText = QStringLiteral("تنظیمات پیشرفته");
const QString serverLabelText = QStringLiteral("نشانی سرور");
const QString insecureText = QStringLiteral(
    "هشدار: نشانی سرور با http است؛ رمز عبور و نشانهٔ دسترسی بدون رمزگذاری در شبکه فرستاده می‌شوند.");
// A dark amber: Material has no warning role, and the error colour is for errors.
const QColor warningColor(0x7c5800);

// U+2066 … U+2069: an address (left to right) inside a Persian sentence keeps its own order.
QString isolatedLtr(const QString& text) {
  // The first character opens a left-to-right isolate and the second closes it; both are needed,
  // or the direction would run on into text that follows.
  return QChar(0x2066) + text + QChar(0x2069);
}

// WindowText is the role a QLabel paints its text with. The palette is copied, changed in that one
// role and set again, so the other colours stay as they were.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  widget->setPalette(p);
}

// Makes one form field with its leading icon. The object name is read as Latin-1, so keep it to
// ASCII. The field has no visible caption of its own: fieldLabel adds that separately.
QLineEdit* outlinedField(const QString& label, const QString& iconName, const char* objectName,
                         QWidget* parent) {
  const AppTheme& theme = AppTheme::light();
  auto* field = new QLineEdit(parent);
  field->setObjectName(QLatin1String(objectName));
  field->setAccessibleName(label);
  field->setMinimumHeight(48);
  // Typed text starts at the right edge, Latin user names included, as the layout reads.
  field->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
  // The leading position follows the layout direction: the right edge in a right-to-left layout,
  // the left edge otherwise.
  QAction* icon = field->addAction(AppTheme::icon(iconName, theme.colors().onSurfaceVariant, 22),
                                   QLineEdit::LeadingPosition);
  icon->setText(label);
  // The field shows its icon through a small tool button; it carries the field's name too.
  for (QToolButton* button : field->findChildren<QToolButton*>()) {
    button->setAccessibleName(label);
    // Keeps the icon out of the focus chain, so Tab goes from field to field without stopping on
    // it.
    button->setFocusPolicy(Qt::NoFocus);
  }
  return field;
}

// Makes the caption above a field and ties it to that field as its buddy, so the field has to be
// created before its caption.
QLabel* fieldLabel(const QString& text, QLineEdit* buddy, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(buddy);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, AppTheme::light().colors().onSurfaceVariant);
  label->setPalette(p);
  label->setFont(AppTheme::light().pixelFont(13));
  return label;
}

}  // namespace

// `auth` is used without a check and must not be null; `server` may be null, and then the address
// part is hidden and its handlers return early. The order matters near the end: signals are
// connected first, then the refresh calls bring the widgets to the current state, since changed
// only tells of later changes.
LoginPage::LoginPage(AuthController* auth, ServerSettings* server, QWidget* parent)
    : QWidget(parent), _auth(auth), _server(server) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("loginPage"));
  setAutoFillBackground(true);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("loginCard"));
  card->setProperty("qvCard", true);
  card->setMaximumWidth(400);
  // With a Maximum vertical policy the card does not grow past its size hint, so spare height goes
  // to the stretches above and below it.
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

  // The text is a glyph's name, which the icon font draws as one picture. The accessible name
  // replaces it, so a screen reader does not read the raw glyph name.
  auto* emblem = new QLabel(QStringLiteral("headset_mic"), card);
  emblem->setObjectName(QStringLiteral("loginEmblem"));
  emblem->setFont(AppTheme::iconFont(64));
  emblem->setAlignment(Qt::AlignCenter);
  emblem->setAccessibleName(QStringLiteral("کنسول پشتیبانی کوروان"));
  QPalette emblemPalette = emblem->palette();
  emblemPalette.setColor(QPalette::WindowText, theme.colors().primary);
  emblem->setPalette(emblemPalette);

  auto* heading = new QLabel(QStringLiteral("کنسول پشتیبانی کوروان"), card);
  heading->setObjectName(QStringLiteral("loginHeading"));
  heading->setTextFormat(Qt::PlainText);
  heading->setAlignment(Qt::AlignCenter);
  heading->setFont(theme.pixelFont(22, QFont::Bold));
  heading->setWordWrap(true);

  _user = outlinedField(QStringLiteral("نام کاربری"), QStringLiteral("person_outline"), "loginUser", card);
  _user->setText(_auth->lastUsername());
  _pass = outlinedField(QStringLiteral("رمز عبور"), QStringLiteral("lock_outline"), "loginPassword", card);
  _pass->setEchoMode(QLineEdit::Password);

  _error = new QLabel(card);
  _error->setObjectName(QStringLiteral("loginError"));
  _error->setTextFormat(Qt::PlainText);  // the server's text, never rendered as markup
  _error->setAlignment(Qt::AlignCenter);
  _error->setWordWrap(true);
  setTextColor(_error, theme.colors().error);
  markStatus(_error);

  // Says which address a sign-in that never reached its server went to.
  _unreachable = new QLabel(card);
  _unreachable->setObjectName(QStringLiteral("loginUnreachable"));
  _unreachable->setTextFormat(Qt::PlainText);
  _unreachable->setAlignment(Qt::AlignCenter);
  _unreachable->setWordWrap(true);
  setTextColor(_unreachable, theme.colors().error);
  markStatus(_unreachable);

  _button = new QPushButton(signInText, card);
  _button->setObjectName(QStringLiteral("loginButton"));
  _button->setAccessibleName(signInText);
  _button->setProperty("qvFilled", true);
  _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _button->setMinimumHeight(44);
  _button->setCursor(Qt::PointingHandCursor);
  // A layout inside the button centres the progress ring over the place of its text. The two would
  // overlap, so _refresh clears the text whenever it shows the ring.
  auto* buttonLayout = new QHBoxLayout(_button);
  buttonLayout->setContentsMargins(0, 0, 0, 0);
  _progress = new CircularProgress(22, 2, _button);
  _progress->setObjectName(QStringLiteral("loginProgress"));
  _progress->setColor(theme.colors().onSurface);
  _progress->hide();
  buttonLayout->addWidget(_progress, 0, Qt::AlignCenter);

  _insecure = new QLabel(insecureText, card);
  _insecure->setObjectName(QStringLiteral("loginInsecure"));
  _insecure->setTextFormat(Qt::PlainText);
  _insecure->setAlignment(Qt::AlignCenter);
  _insecure->setWordWrap(true);
  _insecure->setFont(theme.pixelFont(12));
  setTextColor(_insecure, warningColor);
  markStatus(_insecure);
  _insecure->hide();

  // The discreet disclosure under the form: the server's address, shown and changed on demand.
  _advancedToggle = new QToolButton(card);
  _advancedToggle->setObjectName(QStringLiteral("loginAdvancedToggle"));
  _advancedToggle->setText(advancedText);
  _advancedToggle->setAccessibleName(advancedText);
  // The checked state is the only record of whether the part is open; advancedOpen() reads it and
  // no separate flag has to be kept equal to it.
  _advancedToggle->setCheckable(true);
  _advancedToggle->setProperty("qvDisclosure", true);
  _advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _advancedToggle->setIconSize(QSize(18, 18));
  _advancedToggle->setFont(theme.pixelFont(12));
  _advancedToggle->setCursor(Qt::PointingHandCursor);

  _advanced = new QWidget(card);
  _advanced->setObjectName(QStringLiteral("loginAdvanced"));
  _serverField = new QLineEdit(_advanced);
  _serverField->setObjectName(QStringLiteral("loginServer"));
  _serverField->setAccessibleName(serverLabelText);
  _serverField->setPlaceholderText(QStringLiteral("https://support.example.com:5227"));
  _serverField->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  // An address reads left to right whatever the screen's direction.
  _serverField->setLayoutDirection(Qt::LeftToRight);
  _serverField->setMinimumHeight(40);
  _serverApply = new QPushButton(QStringLiteral("اعمال"), _advanced);
  _serverApply->setObjectName(QStringLiteral("loginServerApply"));
  _serverApply->setAccessibleName(QStringLiteral("اعمال نشانی سرور"));
  _serverApply->setProperty("qvText", true);
  // Inside a dialog an auto-default button can be pressed by Enter from another field; this one
  // must act only on its own click or on Enter in the address field.
  _serverApply->setAutoDefault(false);
  _serverApply->setCursor(Qt::PointingHandCursor);
  _serverMessage = new QLabel(_advanced);
  _serverMessage->setObjectName(QStringLiteral("loginServerMessage"));
  _serverMessage->setTextFormat(Qt::PlainText);
  _serverMessage->setWordWrap(true);
  _serverMessage->setFont(theme.pixelFont(12));
  markStatus(_serverMessage);
  _serverMessage->hide();
  auto* serverRow = new QHBoxLayout;
  serverRow->setContentsMargins(0, 0, 0, 0);
  serverRow->setSpacing(4);
  serverRow->addWidget(_serverField, 1);
  serverRow->addWidget(_serverApply);
  auto* advancedColumn = new QVBoxLayout(_advanced);
  advancedColumn->setContentsMargins(0, 4, 0, 0);
  advancedColumn->setSpacing(4);
  advancedColumn->addWidget(fieldLabel(serverLabelText, _serverField, _advanced));
  advancedColumn->addLayout(serverRow);
  advancedColumn->addWidget(_serverMessage);
  _advanced->hide();
  if (_server == nullptr) {
    _advancedToggle->hide();
  }

  auto* column = new QVBoxLayout(card);
  // The general spacing is zero, so each gap in the card is the explicit one written between two
  // widgets.
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(0);
  column->addWidget(emblem);
  column->addSpacing(12);
  column->addWidget(heading);
  column->addSpacing(28);
  column->addWidget(fieldLabel(QStringLiteral("نام کاربری"), _user, card));
  column->addSpacing(4);
  column->addWidget(_user);
  column->addSpacing(16);
  column->addWidget(fieldLabel(QStringLiteral("رمز عبور"), _pass, card));
  column->addSpacing(4);
  column->addWidget(_pass);
  column->addSpacing(12);
  column->addWidget(_error);
  column->addWidget(_unreachable);
  column->addSpacing(12);
  column->addWidget(_button);
  column->addSpacing(8);
  column->addWidget(_insecure);
  column->addSpacing(4);
  column->addWidget(_advancedToggle, 0, Qt::AlignHCenter);
  column->addWidget(_advanced);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The card takes four of six parts of the row's width until its maximum stops it. With 540
  // pixels to share it gets about 360; with 900 its share would be 600, so it stays at 400 and the
  // sides take the rest.
  row->addWidget(card, 4);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  // Each call places the second widget right after the first, so the calls form a chain and must
  // stay in this order.
  setTabOrder(_user, _pass);
  setTabOrder(_pass, _button);
  setTabOrder(_button, _advancedToggle);
  setTabOrder(_advancedToggle, _serverField);
  setTabOrder(_serverField, _serverApply);
  // Enter in the user name field does nothing; in the password field it submits.
  connect(_pass, &QLineEdit::returnPressed, this, &LoginPage::_onPasswordEnter);
  connect(_button, &QPushButton::clicked, this, [this] { startDetached(_submit(), "LoginPage._submit"); });
  connect(_auth, &AuthController::changed, this, &LoginPage::_refresh);
  connect(_advancedToggle, &QToolButton::toggled, this, &LoginPage::setAdvancedOpen);
  connect(_serverApply, &QPushButton::clicked, this, &LoginPage::_applyServer);
  connect(_serverField, &QLineEdit::returnPressed, this, &LoginPage::_applyServer);
  if (_server != nullptr) {
    connect(_server, &ServerSettings::changed, this, &LoginPage::_refreshServer);
  }
  // Focus given to the page goes to the first field still to be filled: the password when a user
  // name was remembered, otherwise the user name. The choice is made once, here.
  setFocusProxy(_user->text().isEmpty() ? _user : _pass);
  _refresh();
  _refreshServer();
  // The toggle starts unchecked, so this call goes straight to the folding branch and gives the
  // toggle its first icon.
  setAdvancedOpen(false);
}

bool LoginPage::advancedOpen() const { return _advancedToggle->isChecked(); }

// Opens or folds the address part, in two passes when called from code. With the toggle unchecked,
// setAdvancedOpen(true) only checks it; toggled(true) then calls this again, the states now match,
// and that inner call does the work. A click by the user has already changed the toggle, so it
// arrives at the second pass directly.
void LoginPage::setAdvancedOpen(bool open) {
  if (_server == nullptr) {
    return;
  }
  if (_advancedToggle->isChecked() != open) {
    _advancedToggle->setChecked(open);  // comes back here through toggled()
    return;
  }
  const AppTheme& theme = AppTheme::light();
  _advancedToggle->setIcon(AppTheme::icon(open ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                                          theme.colors().primary, 18));
  if (open) {
    _advanced->show();
    // Opening starts from the stored address, so text typed earlier but not applied is dropped,
    // along with the old message.
    _serverField->setText(_server->serverBaseUrl());
    _serverMessage->hide();
    _serverField->setFocus(Qt::TabFocusReason);
    return;
  }
  // The focus inside the folded part goes back to its toggle, not on to the next control.
  if (_advanced->isAncestorOf(QApplication::focusWidget())) {
    _advancedToggle->setFocus(Qt::TabFocusReason);
  }
  // Hidden only after the focus has moved, because hiding a focused widget makes Qt pass the focus
  // on by itself.
  _advanced->hide();
}

void LoginPage::keyPressEvent(QKeyEvent* event) {
  // Escape folds the disclosure back, as it closes drawers and dialogs.
  if (event->key() == Qt::Key_Escape && advancedOpen()) {
    setAdvancedOpen(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

// Follows the stored address. The warning depends on that address, not on what is being typed, so
// it changes only once a new address has been applied.
void LoginPage::_refreshServer() {
  if (_server == nullptr) {
    return;
  }
  const QString url = _server->serverBaseUrl();
  // An address being edited is not overwritten: the field is refilled only when it lacks the focus
  // or is empty.
  if (!_serverField->hasFocus() || _serverField->text().isEmpty()) {
    _serverField->setText(url);
  }
  const bool clear = serverAddress::travelsInClear(url);
  if (clear != _insecure->isVisible()) {
    _insecure->setVisible(clear);
    // Announced only when the warning appears; a change from one unencrypted address to another
    // while it is on screen stays silent.
    if (clear) {
      announceChange(_insecure);
    }
  }
}

// Shows the result of applying an address, in the error colour for a problem and a quieter one
// otherwise. An empty text hides the label.
void LoginPage::_showServerMessage(const QString& text, bool problem) {
  setTextColor(_serverMessage, problem ? AppTheme::light().colors().error
                                       : AppTheme::light().colors().onSurfaceVariant);
  _serverMessage->setText(text);
  _serverMessage->setVisible(!text.isEmpty());
  announceChange(_serverMessage);
}

void LoginPage::_applyServer() {
  if (_server == nullptr) {
    return;
  }
  // change() gives back a text when it refuses the address and nothing when it accepts it. On
  // refusal the typed text stays and the field gets the focus, ready for correction.
  if (const std::optional<QString> problem = _server->change(_serverField->text())) {
    _showServerMessage(*problem, true);
    _serverField->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Shows the address as the settings now hold it. This is needed after Enter, when the field
  // still has the focus and _refreshServer leaves its text alone.
  _serverField->setText(_server->serverBaseUrl());
  _showServerMessage(QStringLiteral("نشانی سرور ذخیره شد."), false);
}

// Runs on each change of the controller and may run many times in one state, so it derives
// everything from the controller's present values and _triedAddress.
void LoginPage::_refresh() {
  const bool busy = _auth->busy();
  _button->setEnabled(!busy);
  _button->setText(busy ? QString() : signInText);
  _progress->setVisible(busy);
  const auto& error = _auth->error();
  const QString errorText = error.value_or(QString());
  // Touches the label only if the text differs or its hidden flag disagrees with the error, so an
  // unchanged error already shown is not announced twice. isHidden() is the label's own flag,
  // unlike isVisible(), which is also false while the page itself is not shown.
  if (_error->text() != errorText || _error->isHidden() == error.has_value()) {
    _error->setText(errorText);
    _error->setVisible(error.has_value());
    if (error) {
      announceChange(_error);
    }
  }
  // A sign-in that never reached its server says where it tried.
  const bool unreachable = !busy && errorText == QString::fromUtf8(AuthController::connectionErrorText) &&
                           !_triedAddress.isEmpty();
  _unreachable->setText(unreachable ? QStringLiteral("سرور در این نشانی در دسترس نبود: ") + isolatedLtr(_triedAddress)
                                    : QString());
  _unreachable->setVisible(unreachable);
}

void LoginPage::_onPasswordEnter() {
  // The disabled button stops clicks during a sign-in, but the password field stays enabled, so
  // Enter needs its own check.
  if (!_auth->busy()) {
    startDetached(_submit(), "LoginPage._submit");
  }
}

QCoro::Task<> LoginPage::_submit() {
  // Incomplete input ends quietly, without a message. A user name of spaces counts as empty, while
  // a password of spaces counts as filled. Trimming serves this test only: login() receives both
  // texts as typed.
  if (_user->text().trimmed().isEmpty() || _pass->text().isEmpty()) {
    co_return;
  }
  // Recorded before the sign-in starts, so that a failure names the address in force at that
  // moment even if another is applied while waiting.
  _triedAddress = _server != nullptr ? _server->serverBaseUrl() : QString();
  // The page may be gone when the sign-in returns (success replaces it): touch nothing after.
  AuthController* auth = _auth;
  co_await auth->login(_user->text(), _pass->text());
}

}  // namespace qv
