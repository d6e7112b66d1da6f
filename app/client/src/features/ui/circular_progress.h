#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QWidget>

namespace qv {

// Material's indeterminate circular progress indicator: a turning arc of a given line width.
class CircularProgress : public QWidget {
  Q_OBJECT

 public:
  CircularProgress(int diameter, qreal lineWidth, QWidget* parent = nullptr);

  void setColor(const QColor& color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int _diameter;
  qreal _lineWidth;
  QColor _color;
  int _angle = 0;
  QBasicTimer _timer;
};

}  // namespace qv
