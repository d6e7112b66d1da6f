#pragma once

#include <QColor>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;

namespace qv {

class AuthController;

// The signed-in home: title bar with the operator's name and sign-out, the connection bar and
// the host list. The operator controller is connected here once it exists; until then the
// screen shows the offline state and the empty list.
class HostListPage : public QWidget {
  Q_OBJECT

 public:
  explicit HostListPage(AuthController* auth, QWidget* parent = nullptr);

  // Ends the hub connections, then forgets the sign-in.
  QCoro::Task<> _signOut();

 private:
  class ConnBar;

  void _refresh();

  AuthController* _auth;
  QLabel* _operatorName = nullptr;
  ConnBar* _connBar = nullptr;
};

}  // namespace qv
