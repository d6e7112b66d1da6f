/*
 * Turns the path monitor's readings into Persian status text and two small graphs.
 * summarizeConnection builds the one-line form from the values handed to it and keeps no state.
 * PathPanel is the longer popup: refresh() reads the controller's monitor and peer-to-peer
 * session, rewrites the labels and gives both Sparklines a fresh series, which paintEvent scales
 * and draws. Monitor updates are taken only while the panel is visible, so whoever opens it calls
 * refresh() first.
 */
#include "features/ui/path_panel.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/session/operator_controller.h"
#include "p2p/p2p_session.h"

namespace qv {

namespace {

// A codec other than h264 is shown as JPEG, so a new FrameCodec value needs its own case here.
QString codecName(FrameCodec codec) { return codec == FrameCodec::h264 ? QStringLiteral("H.264") : QStringLiteral("JPEG"); }

// Isolates each address by itself, so that the Persian text and commas around it do not reorder
// its digits, dots and colons; an empty list gives an empty string.
QString endpoints(const QList<NetEndpoint>& list) {
  QStringList out;
  for (const NetEndpoint& e : list) out.append(isolated(e.toString()));
  return out.join(QStringLiteral("، "));
}

QString seconds(qint64 ms) { return QStringLiteral("%1 ثانیه").arg(ms / 1000); }

}  // namespace

// Appends the parts in a fixed order: path, codec, frame rate, lost frames, stall. A part with
// nothing to tell is left out. Reconnecting comes before all of them, and the monitor is not read
// in that case.
ConnectionSummary summarizeConnection(bool reconnecting, const PathMonitor& monitor, std::optional<FrameCodec> codec) {
  if (reconnecting) {
    return {QStringLiteral("اتصال: در حال اتصال دوباره..."), PathHealth::down};
  }
  QString text;
  switch (monitor.path()) {
    case FramePath::direct:
      text = QStringLiteral("اتصال: مستقیم");
      // One piece, or the right-to-left line would show "ms 1".
      if (monitor.roundTripMs()) {
        text += QStringLiteral(" (%1)").arg(isolatedLeftToRight(QStringLiteral("%1 ms").arg(*monitor.roundTripMs())));
      }
      break;
    case FramePath::relay:
      text = QStringLiteral("اتصال: رله");
      break;
    case FramePath::none:
      text = QStringLiteral("اتصال: برقرار");
      break;
  }
  if (codec) text += QStringLiteral(" · %1").arg(codecName(*codec));
  if (monitor.path() != FramePath::none) {
    text += QStringLiteral(" · %1 فریم/ثانیه").arg(std::lround(monitor.fps()));
  }
  if (monitor.lostFrames() > 0) text += QStringLiteral(" · %1 فریم گم‌شده").arg(monitor.lostFrames());
  if (monitor.stalled()) text += QStringLiteral(" · بدون تصویر تازه");
  // The lost-frame count alone does not make a warning; lossy() or stalled() decides.
  return {text, monitor.stalled() || monitor.lossy() ? PathHealth::warning : PathHealth::good};
}

// ---------------------------------------------------------------- sparkline

Sparkline::Sparkline(QColor color, QWidget* parent) : QWidget(parent), _color(color) {
  setMinimumSize(240, 48);
}

void Sparkline::setValues(QList<std::optional<double>> values) {
  _values = std::move(values);
  update();
}

void Sparkline::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(2, 4, -2, -4);
  painter.fillRect(rect(), AppTheme::light().colors().surfaceContainer);
  // Starts at 1, so a series of zeros does not divide by zero and values below 1 do not fill the
  // height.
  double top = 1;
  for (const auto& v : _values) {
    if (v) top = std::max(top, *v);
  }
  const int points = PathMonitor::kHistorySeconds;
  // N points have N - 1 spaces between them. At a width of 240 the area is 236 wide, so 60 points
  // would lie 4 pixels apart; the max guards a single-point history.
  const double step = area.width() / std::max(1, points - 1);
  QPainterPath line;
  bool drawing = false;
  // Oldest on the left whatever the layout direction: time reads the same way in every script.
  const int offset = points - static_cast<int>(_values.size());
  // A history not yet full sits against the right edge: of 60 slots, 10 values would take 50 to
  // 59.
  for (int i = 0; i < _values.size(); ++i) {
    // A gap breaks the line; the next value starts a new piece with moveTo, so no stroke bridges
    // the missing time.
    if (!_values[i]) {
      drawing = false;
      continue;
    }
    // y grows downwards, hence the subtraction: with a top of 40 and an area 40 high, 10 lies 10
    // pixels above the bottom.
    const QPointF p(area.left() + (offset + i) * step, area.bottom() - *_values[i] / top * area.height());
    if (drawing) {
      line.lineTo(p);
    } else {
      line.moveTo(p);
      drawing = true;
    }
  }
  painter.setPen(QPen(_color, 2));
  painter.drawPath(line);
}

// ---------------------------------------------------------------- panel

PathPanel::PathPanel(OperatorController* controller, QWidget* parent)
    : QFrame(parent, Qt::Popup), _controller(controller) {
  setObjectName(QStringLiteral("pathPanel"));
  setAccessibleName(QStringLiteral("جزئیات اتصال"));
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(6);
  _path = _line("pathDetail");
  _local = _line("pathLocal");
  _remote = _line("pathRemote");
  _stun = _line("pathStun");
  _time = _line("pathTime");
  _lost = _line("pathLost");
  for (QLabel* label : {_path, _local, _remote, _stun, _time, _lost}) column->addWidget(label);
  auto* fpsCaption = new QLabel(QStringLiteral("فریم در ثانیه، یک دقیقه اخیر"), this);
  column->addWidget(fpsCaption);
  _fps = new Sparkline(QColor(0x1E, 0x6F, 0xB8), this);
  _fps->setObjectName(QStringLiteral("fpsSparkline"));
  column->addWidget(_fps);
  auto* rttCaption = new QLabel(QStringLiteral("رفت‌وبرگشت مسیر مستقیم (میلی‌ثانیه)"), this);
  column->addWidget(rttCaption);
  _rtt = new Sparkline(QColor(0xE6, 0x51, 0x00), this);
  _rtt->setObjectName(QStringLiteral("rttSparkline"));
  column->addWidget(_rtt);
  if (controller) {
    QObject::connect(&controller->pathMonitor(), &PathMonitor::updated, this, [this] {
      if (isVisible()) refresh();
    });
  }
  refresh();
}

// Plain text keeps characters of an address from being read as markup; selectable text lets the
// operator copy it.
QLabel* PathPanel::_line(const char* objectName) {
  auto* label = new QLabel(this);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

void PathPanel::refresh() {
  // The QPointer is null once the controller is destroyed; the labels then keep their last text.
  if (!_controller) return;
  const PathMonitor& monitor = _controller->pathMonitor();
  switch (monitor.path()) {
    case FramePath::direct:
      _path->setText(QStringLiteral("مسیر فریم‌ها: مستقیم از میزبان (UDP)"));
      break;
    case FramePath::relay:
      _path->setText(QStringLiteral("مسیر فریم‌ها: رله سرور"));
      break;
    case FramePath::none:
      _path->setText(QStringLiteral("مسیر فریم‌ها: هنوز فریمی نرسیده"));
      break;
  }
  const P2PSession* p2p = _controller->p2p();
  const UdpFrameChannel* channel = p2p ? p2p->channel() : nullptr;
  // The two emptied labels would otherwise keep the addresses of a direct path that has since
  // closed.
  if (!p2p) {
    _local->setText(QStringLiteral("مسیر مستقیم برای این جلسه باز نیست"));
    _remote->setText(QString());
    _stun->setText(QString());
  } else {
    _local->setText(QStringLiteral("نشانی‌های این کنسول: %1").arg(endpoints(p2p->localCandidates())));
    _remote->setText(channel && channel->remote()
                         ? QStringLiteral("نشانی میزبان: %1").arg(isolated(channel->remote()->toString()))
                         : QStringLiteral("نشانی میزبان: هنوز شنیده نشده"));
    QString stun;
    // The outcome decides what may be read: asking and noAnswer rely on stunServer() being set,
    // found on reflexive().
    switch (p2p->stunOutcome()) {
      case StunOutcome::notConfigured:
        stun = QStringLiteral("STUN: سروری معرفی نشده");
        break;
      case StunOutcome::asking:
        stun = QStringLiteral("STUN: در انتظار پاسخ %1").arg(isolated(p2p->stunServer()->host));
        break;
      case StunOutcome::found:
        stun = QStringLiteral("STUN: نشانی عمومی %1").arg(isolated(p2p->reflexive()->toString()));
        break;
      case StunOutcome::noAnswer:
        stun = QStringLiteral("STUN: پاسخی از %1 نیامد").arg(isolated(p2p->stunServer()->host));
        break;
    }
    _stun->setText(stun);
  }
  _time->setText(QStringLiteral("زمان روی مسیر مستقیم: %1؛ روی رله: %2")
                     .arg(seconds(monitor.msOn(FramePath::direct)), seconds(monitor.msOn(FramePath::relay))));
  _lost->setText(QStringLiteral("فریم‌های گم‌شده در مسیر مستقیم: %1").arg(monitor.lostFrames()));
  QList<std::optional<double>> fps;
  QList<std::optional<double>> rtt;
  // Both series get one entry per sample, so the same slot in the two graphs is the same moment; a
  // missing round trip becomes a gap, not a zero.
  for (const PathMonitor::Sample& s : monitor.history()) {
    fps.append(s.fps);
    rtt.append(s.roundTripMs ? std::optional<double>(static_cast<double>(*s.roundTripMs)) : std::nullopt);
  }
  _fps->setValues(std::move(fps));
  _rtt->setValues(std::move(rtt));
}

}  // namespace qv
