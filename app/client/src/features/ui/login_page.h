#pragma once

#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class AuthController;
class CircularProgress;

// The sign-in screen: user name, password, the sign-in button with its busy indicator and the
// last error. It follows AuthController's busy and error and keeps no copy of them.
class LoginPage : public QWidget {
  Q_OBJECT

 public:
  explicit LoginPage(AuthController* auth, QWidget* parent = nullptr);

  // Starts a sign-in when both fields are filled; the one action of the screen.
  QCoro::Task<> _submit();

 private:
  void _refresh();
  void _onPasswordEnter();

  AuthController* _auth;
  QLineEdit* _user = nullptr;
  QLineEdit* _pass = nullptr;
  QLabel* _error = nullptr;
  QPushButton* _button = nullptr;
  CircularProgress* _progress = nullptr;
};

}  // namespace qv
