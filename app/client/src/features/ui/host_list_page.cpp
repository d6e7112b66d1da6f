#include "features/ui/host_list_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/detached.h"
#include "core/theme/app_theme.h"
#include "features/auth/auth_controller.h"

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

}  // namespace

// Full-width strip: a dot and a text in the state's colour, the strip at 12 % of that colour.
class HostListPage::ConnBar : public QFrame {
 public:
  explicit ConnBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("connBar"));
    _dot = new StateDot(this);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("connBarText"));
    _text->setTextFormat(Qt::PlainText);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    row->addWidget(_dot);
    row->addWidget(_text, 1);
  }

  void setState(const QString& text, const QColor& color) {
    _text->setText(text);
    setAccessibleName(text);
    _dot->setColor(color);
    setStyleSheet(QStringLiteral("QFrame#connBar { background: rgba(%1, %2, %3, 31); }")
                      .arg(color.red())
                      .arg(color.green())
                      .arg(color.blue()));
  }

 private:
  StateDot* _dot;
  QLabel* _text;
};

HostListPage::HostListPage(AuthController* auth, QWidget* parent) : QWidget(parent), _auth(auth) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("hostListPage"));
  setAutoFillBackground(true);

  auto* titleBar = new QFrame(this);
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
  connect(signOut, &QToolButton::clicked, this,
          [this] { startDetached(_signOut(), "HostListPage._signOut"); });

  auto* titleRow = new QHBoxLayout(titleBar);
  titleRow->setContentsMargins(16, 8, 8, 8);
  titleRow->setSpacing(8);
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  titleRow->addWidget(_operatorName);
  titleRow->addWidget(signOut);

  _connBar = new ConnBar(this);
  // Offline until the operator controller reports its state.
  _connBar->setState(QStringLiteral("قطع"), QColor(Qt::gray));

  auto* empty = new QLabel(QStringLiteral("هیچ سیستمی آنلاین نیست."), this);
  empty->setObjectName(QStringLiteral("hostListEmpty"));
  empty->setTextFormat(Qt::PlainText);
  empty->setAlignment(Qt::AlignCenter);
  QPalette emptyPalette = empty->palette();
  emptyPalette.setColor(QPalette::WindowText, theme.colors().onSurfaceVariant);
  empty->setPalette(emptyPalette);
  empty->setFont(theme.pixelFont(16));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleBar);
  column->addWidget(_connBar);
  column->addWidget(empty, 1);

  connect(_auth, &AuthController::changed, this, &HostListPage::_refresh);
  _refresh();
}

void HostListPage::_refresh() {
  const auto& session = _auth->session();
  QString name;
  if (session) {
    name = session->fullName.value_or(session->username);
  }
  _operatorName->setText(name);
}

QCoro::Task<> HostListPage::_signOut() {
  // The operator controller's disconnect() is awaited here before the sign-in is dropped,
  // once the controller exists. logout() replaces this page: nothing of it is touched after.
  _auth->logout();
  co_return;
}

}  // namespace qv
