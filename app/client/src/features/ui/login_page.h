#pragma once

#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace qv {

class AuthController;
class CircularProgress;
class ServerSettings;

// The sign-in screen: user name, password, the sign-in button with its busy indicator and the
// last error. It follows AuthController's busy and error and keeps no copy of them. Under the
// form, an "advanced" disclosure shows the server's address and lets the operator change it
// (only when `server` is given).
class LoginPage : public QWidget {
  Q_OBJECT

 public:
  explicit LoginPage(AuthController* auth, ServerSettings* server = nullptr,
                     QWidget* parent = nullptr);

  bool advancedOpen() const;
  void setAdvancedOpen(bool open);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Starts a sign-in when both fields are filled; the one action of the screen.
  QCoro::Task<> _submit();
  // Checks and takes the typed server address.
  void _applyServer();
  void _refresh();
  void _refreshServer();
  void _onPasswordEnter();
  void _showServerMessage(const QString& text, bool problem);

  AuthController* _auth;
  ServerSettings* _server;
  QLineEdit* _user = nullptr;
  QLineEdit* _pass = nullptr;
  QLabel* _error = nullptr;
  QLabel* _unreachable = nullptr;
  QPushButton* _button = nullptr;
  CircularProgress* _progress = nullptr;
  QLabel* _insecure = nullptr;
  QToolButton* _advancedToggle = nullptr;
  QWidget* _advanced = nullptr;
  QLineEdit* _serverField = nullptr;
  QPushButton* _serverApply = nullptr;
  QLabel* _serverMessage = nullptr;
  // The address the last sign-in attempt went to, for the "cannot be reached" line.
  QString _triedAddress;
};

}  // namespace qv
