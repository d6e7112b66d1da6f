#pragma once

#include <QToolButton>

class QLabel;

namespace qv {

// The session screen's chat button: the chat icon with a badge counting every message of the
// session, hidden while there are none.
class ChatButton : public QToolButton {
  Q_OBJECT

 public:
  explicit ChatButton(QWidget* parent = nullptr);

  void setCount(qsizetype count);
  QLabel* badge() const { return _badge; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _placeBadge();

  QLabel* _badge = nullptr;
  qsizetype _count = 0;
};

}  // namespace qv
