/*
 * A chat icon button with a counter badge laid over its top corner. The badge is a child label
 * outside any layout, so it is sized and placed by hand whenever the count or the button's size
 * changes. It stays hidden until the count is above zero.
 */
#include "features/ui/chat_button.h"

#include <QLabel>

#include <algorithm>

#include "core/theme/app_theme.h"

namespace qv {

ChatButton::ChatButton(QWidget* parent) : QToolButton(parent) {
  const AppTheme& theme = AppTheme::light();
  const QString tip = QStringLiteral("گفتگو با مشتری");
  setObjectName(QStringLiteral("chatButton"));
  setProperty("qvIcon", true);
  setIcon(AppTheme::icon(QStringLiteral("chat_bubble_outline"), theme.colors().onSurfaceVariant, 24));
  setIconSize(QSize(24, 24));
  setToolTip(tip);
  setAccessibleName(tip);
  setCursor(Qt::PointingHandCursor);

  _badge = new QLabel(this);
  _badge->setObjectName(QStringLiteral("chatBadge"));
  _badge->setTextFormat(Qt::PlainText);
  _badge->setAlignment(Qt::AlignCenter);
  // Clicks on the badge go through to the button beneath it.
  _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  _badge->setFont(theme.pixelFont(11, QFont::Bold));
  _badge->setStyleSheet(QStringLiteral("QLabel#chatBadge { background: %1; color: %2; border-radius: 8px; "
                                       "padding: 0 4px; }")
                            .arg(theme.colors().error.name(), theme.colors().onError.name()));
  _badge->hide();
}

void ChatButton::setCount(qsizetype count) {
  if (count == _count) {
    return;  // the screen refreshes for every frame
  }
  _count = count;
  // 999 is shown as it is, 1000 and more as 999+, which limits the badge's width.
  _badge->setText(count > 999 ? QStringLiteral("999+") : QString::number(count));
  _badge->setVisible(count > 0);
  _placeBadge();
}

void ChatButton::resizeEvent(QResizeEvent* event) {
  QToolButton::resizeEvent(event);
  _placeBadge();
}

void ChatButton::_placeBadge() {
  // Fitted to the new text first, then widened to at least 16. With a height of 16 and a corner
  // radius of 8, short text gets a circle and longer text a pill.
  _badge->adjustSize();
  const int w = std::max(16, _badge->width());
  _badge->resize(w, 16);
  // At the icon's top end corner: the left one in a right-to-left layout.
  const int x = layoutDirection() == Qt::RightToLeft ? 0 : width() - w;
  _badge->move(x, 0);
}

}  // namespace qv
