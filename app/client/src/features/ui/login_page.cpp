#include "features/ui/login_page.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/detached.h"
#include "core/theme/app_theme.h"
#include "features/auth/auth_controller.h"
#include "features/ui/circular_progress.h"

namespace qv {

namespace {

const QString signInText = QStringLiteral("ورود");

QLineEdit* outlinedField(const QString& label, const QString& iconName, const char* objectName,
                         QWidget* parent) {
  const AppTheme& theme = AppTheme::light();
  auto* field = new QLineEdit(parent);
  field->setObjectName(QLatin1String(objectName));
  field->setAccessibleName(label);
  field->setMinimumHeight(48);
  // Typed text starts at the right edge, Latin user names included, as the layout reads.
  field->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
  QAction* icon = field->addAction(AppTheme::icon(iconName, theme.colors().onSurfaceVariant, 22),
                                   QLineEdit::LeadingPosition);
  icon->setText(label);
  // The field shows its icon through a small tool button; it carries the field's name too.
  for (QToolButton* button : field->findChildren<QToolButton*>()) {
    button->setAccessibleName(label);
    button->setFocusPolicy(Qt::NoFocus);
  }
  return field;
}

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

LoginPage::LoginPage(AuthController* auth, QWidget* parent) : QWidget(parent), _auth(auth) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("loginPage"));
  setAutoFillBackground(true);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("loginCard"));
  card->setProperty("qvCard", true);
  card->setMaximumWidth(400);
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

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
  QPalette errorPalette = _error->palette();
  errorPalette.setColor(QPalette::WindowText, theme.colors().error);
  _error->setPalette(errorPalette);

  _button = new QPushButton(signInText, card);
  _button->setObjectName(QStringLiteral("loginButton"));
  _button->setAccessibleName(signInText);
  _button->setProperty("qvFilled", true);
  _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _button->setMinimumHeight(44);
  _button->setCursor(Qt::PointingHandCursor);
  auto* buttonLayout = new QHBoxLayout(_button);
  buttonLayout->setContentsMargins(0, 0, 0, 0);
  _progress = new CircularProgress(22, 2, _button);
  _progress->setObjectName(QStringLiteral("loginProgress"));
  _progress->setColor(theme.colors().onSurface);
  _progress->hide();
  buttonLayout->addWidget(_progress, 0, Qt::AlignCenter);

  auto* column = new QVBoxLayout(card);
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
  column->addSpacing(12);
  column->addWidget(_button);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(card, 4);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  setTabOrder(_user, _pass);
  setTabOrder(_pass, _button);
  // Enter in the user name field does nothing; in the password field it submits.
  connect(_pass, &QLineEdit::returnPressed, this, &LoginPage::_onPasswordEnter);
  connect(_button, &QPushButton::clicked, this, [this] { startDetached(_submit(), "LoginPage._submit"); });
  connect(_auth, &AuthController::changed, this, &LoginPage::_refresh);
  setFocusProxy(_user->text().isEmpty() ? _user : _pass);
  _refresh();
}

void LoginPage::_refresh() {
  const bool busy = _auth->busy();
  _button->setEnabled(!busy);
  _button->setText(busy ? QString() : signInText);
  _progress->setVisible(busy);
  const auto& error = _auth->error();
  _error->setText(error.value_or(QString()));
  _error->setVisible(error.has_value());
}

void LoginPage::_onPasswordEnter() {
  if (!_auth->busy()) {
    startDetached(_submit(), "LoginPage._submit");
  }
}

QCoro::Task<> LoginPage::_submit() {
  if (_user->text().trimmed().isEmpty() || _pass->text().isEmpty()) {
    co_return;
  }
  // The page may be gone when the sign-in returns (success replaces it): touch nothing after.
  AuthController* auth = _auth;
  co_await auth->login(_user->text(), _pass->text());
}

}  // namespace qv
