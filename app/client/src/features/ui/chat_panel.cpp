#include "features/ui/chat_panel.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"

namespace qv {

namespace {

// Material 3 "surface container highest" of the seed 0xFF1E6FB8 (neutral tone 90), computed
// with the same colour utilities as the theme's scheme; the theme carries no field for it.
const QColor kSurfaceContainerHighest(0xe1e2e8);

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, AppTheme::light().colors().outlineVariant);
  line->setPalette(p);
  return line;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // outside text, never markup
  label->setText(text);
  return label;
}

// The send arrow points along the reading direction: mirrored in the right-to-left layout.
QIcon sendIcon(const QColor& color) {
  const QIcon icon = AppTheme::icon(QStringLiteral("send"), color, 22);
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) {
    return icon;
  }
  QIcon mirrored;
  for (const qreal dpr : {1.0, 2.0}) {
    QPixmap pixmap = QPixmap::fromImage(icon.pixmap(QSize(22, 22), dpr).toImage().mirrored(true, false));
    pixmap.setDevicePixelRatio(dpr);
    mirrored.addPixmap(pixmap);
  }
  return mirrored;
}

// A word too long for a bubble (a pasted path or link) gets break chances every few letters
// (zero-width spaces), so it wraps instead of being cut off at the bubble's edge.
QString breakableText(const QString& text) {
  constexpr qsizetype kLongWord = 24;
  constexpr qsizetype kStep = 16;
  QString out;
  out.reserve(text.size());
  qsizetype run = 0;
  for (const QChar c : text) {
    if (c.isSpace()) {
      run = 0;
    } else if (++run > kLongWord && run % kStep == 1) {
      out.append(QChar(0x200b));
    }
    out.append(c);
  }
  return out;
}

}  // namespace

Bubble::Bubble(const ChatMessage& message, QWidget* parent)
    : QFrame(parent), _operator(message.operatorId.has_value()) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(_operator ? QStringLiteral("operatorBubble") : QStringLiteral("customerBubble"));
  setMaximumWidth(kMaxWidth);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  // The row around the bubble is laid out left to right so the edges stay absolute; the
  // bubble's own content follows the reading direction of the screen again.
  setLayoutDirection(QGuiApplication::layoutDirection());

  // Sender and message come from outside: each reads in its own direction (a Latin user name,
  // an English "hello?") and keeps to the start edge of the screen.
  auto* heading = new QLabel(this);
  heading->setObjectName(QStringLiteral("bubbleSender"));
  heading->setFont(theme.pixelFont(11, QFont::Bold));
  heading->setAlignment(Qt::AlignVCenter);
  setDirectedText(heading, message.senderLabel());
  QPalette headingPalette = heading->palette();
  headingPalette.setColor(QPalette::WindowText, theme.colors().primary);
  heading->setPalette(headingPalette);

  auto* text = new QLabel(this);
  text->setObjectName(QStringLiteral("bubbleText"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignTop);
  setDirectedText(text, breakableText(message.text));
  QPalette textPalette = text->palette();
  textPalette.setColor(QPalette::WindowText, _operator ? theme.colors().onPrimaryContainer : theme.colors().onSurface);
  text->setPalette(textPalette);

  // A word-wrapping label guesses its width; a message that fits on one line gets that line's
  // width, a longer one the bubble's whole width, so nothing wraps early or is cut off.
  constexpr int kPadding = 12;
  const int inner = kMaxWidth - 2 * kPadding;
  const int oneLine = std::max(QFontMetrics(text->font()).horizontalAdvance(text->text()),
                               QFontMetrics(heading->font()).horizontalAdvance(heading->text()));
  text->setMinimumWidth(std::min(oneLine + 2, inner));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, 8, kPadding, 8);
  column->setSpacing(2);
  column->addWidget(heading);
  column->addWidget(text);
}

void Bubble::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_operator ? AppTheme::light().colors().primaryContainer : kSurfaceContainerHighest);
  painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

ChatPanel::ChatPanel(QList<ChatMessage> messages, ChatSend onSend, QWidget* parent)
    : QWidget(parent), _onSend(std::move(onSend)) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("chatPanel"));

  auto* headingRow = new QHBoxLayout;
  headingRow->setContentsMargins(16, 12, 16, 12);
  headingRow->setSpacing(8);
  auto* icon = new QLabel(QStringLiteral("chat"), this);
  icon->setFont(AppTheme::iconFont(22));
  icon->setAccessibleName(QStringLiteral("گفتگو"));
  QPalette iconPalette = icon->palette();
  iconPalette.setColor(QPalette::WindowText, theme.colors().primary);
  icon->setPalette(iconPalette);
  auto* title = plainLabel(QStringLiteral("گفتگو"), this);
  title->setObjectName(QStringLiteral("chatHeading"));
  title->setFont(theme.pixelFont(16, QFont::Bold));
  headingRow->addWidget(icon);
  headingRow->addWidget(title, 1);

  _empty = plainLabel(QStringLiteral("پیامی نیست"), this);
  _empty->setObjectName(QStringLiteral("chatEmpty"));
  _empty->setAlignment(Qt::AlignCenter);
  QPalette emptyPalette = _empty->palette();
  emptyPalette.setColor(QPalette::WindowText, theme.colors().onSurfaceVariant);
  _empty->setPalette(emptyPalette);

  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("chatList"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _column = new QWidget(_scroll);
  _column->setObjectName(QStringLiteral("chatColumn"));
  _rows = new QVBoxLayout(_column);
  _rows->setContentsMargins(12, 8, 12, 8);
  _rows->setSpacing(6);
  _rows->addStretch(1);  // keeps bubbles at the top of a short conversation
  _scroll->setWidget(_column);

  _body = new QStackedWidget(this);
  _body->addWidget(_empty);
  _body->addWidget(_scroll);

  _input = new QLineEdit(this);
  _input->setObjectName(QStringLiteral("chatInput"));
  _input->setPlaceholderText(QStringLiteral("پیام..."));
  _input->setAccessibleName(QStringLiteral("پیام..."));
  _input->setMinimumHeight(36);
  _sendButton = new QToolButton(this);
  _sendButton->setObjectName(QStringLiteral("chatSend"));
  _sendButton->setAccessibleName(QStringLiteral("ارسال"));
  _sendButton->setProperty("qvIcon", true);
  _sendButton->setIcon(sendIcon(theme.colors().primary));
  _sendButton->setIconSize(QSize(22, 22));
  _sendButton->setCursor(Qt::PointingHandCursor);
  auto* inputRow = new QHBoxLayout;
  inputRow->setContentsMargins(12, 8, 8, 8);
  inputRow->setSpacing(4);
  inputRow->addWidget(_input, 1);
  inputRow->addWidget(_sendButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(headingRow);
  layout->addWidget(divider(this));
  layout->addWidget(_body, 1);
  layout->addWidget(divider(this));
  layout->addLayout(inputRow);

  _glide = new QPropertyAnimation(_scroll->verticalScrollBar(), "value", this);
  _glide->setDuration(kGlideMs);
  // Ease-out: the cubic (0, 0, 0.58, 1).
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  _glide->setEasingCurve(easeOut);

  connect(_input, &QLineEdit::returnPressed, this, &ChatPanel::_send);
  connect(_sendButton, &QToolButton::clicked, this, &ChatPanel::_send);

  // The first showing starts at the top; only later arguments glide.
  _messages = std::move(messages);
  _rebuild({});
  setFocusProxy(_input);
}

QList<Bubble*> ChatPanel::bubbles() const { return _column->findChildren<Bubble*>(); }

void ChatPanel::setMessages(QList<ChatMessage> messages) {
  const QList<ChatMessage> previous = std::exchange(_messages, std::move(messages));
  if (previous != _messages) {
    _rebuild(previous);
  }
  if (!_messages.isEmpty() && !_glidePending) {
    _glidePending = true;
    QTimer::singleShot(0, this, &ChatPanel::_glideToEnd);
  }
}

void ChatPanel::_rebuild(const QList<ChatMessage>& previous) {
  // The usual change is a message added at the end, with the oldest let go once the list is
  // full: keep the rows of the messages both lists share.
  qsizetype dropped = 0;
  while (dropped < previous.size() &&
         !(previous.size() - dropped <= _messages.size() &&
           std::equal(previous.begin() + dropped, previous.end(), _messages.begin()))) {
    ++dropped;
    if (dropped > previous.size() - _messages.size() + 1 && dropped > 1) {
      dropped = previous.size();  // not a shift: start over
    }
  }
  for (qsizetype i = 0; i < dropped && dropped < previous.size() && _rows->count() > 1; ++i) {
    QLayoutItem* item = _rows->takeAt(0);
    delete item->widget();
    delete item;
  }
  qsizetype keep = previous.size() - dropped;
  if (keep == 0) {
    while (_rows->count() > 1) {
      QLayoutItem* item = _rows->takeAt(0);
      delete item->widget();
      delete item;
    }
  }
  for (qsizetype i = keep; i < _messages.size(); ++i) {
    auto* row = new QWidget(_column);
    row->setLayoutDirection(Qt::LeftToRight);  // absolute edges, whatever the reading direction
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* bubble = new Bubble(_messages[i], row);
    if (bubble->isOperator()) {
      line->addWidget(bubble);
      line->addStretch(1);
    } else {
      line->addStretch(1);
      line->addWidget(bubble);
    }
    _rows->insertWidget(_rows->count() - 1, row);
  }
  _body->setCurrentWidget(_messages.isEmpty() ? static_cast<QWidget*>(_empty) : _scroll);
}

void ChatPanel::_glideToEnd() {
  _glidePending = false;
  if (_messages.isEmpty()) {
    return;
  }
  // New rows settle their sizes through posted layout requests: let them land first, so the
  // end is the end of the list as it is now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QScrollBar* bar = _scroll->verticalScrollBar();
  const int end = bar->maximum();
  if (bar->value() == end && _glide->state() != QAbstractAnimation::Running) {
    return;
  }
  _glide->stop();
  _glide->setStartValue(bar->value());
  _glide->setEndValue(end);
  _glide->start();
}

void ChatPanel::_send() {
  const QString text = _input->text().trimmed();
  if (text.isEmpty()) {
    return;  // the field keeps what was typed
  }
  _input->clear();
  // Sending may change the chat and so what shows this panel: the call runs on a copy.
  const ChatSend onSend = _onSend;
  if (onSend) {
    onSend(text);
  }
}

}  // namespace qv
