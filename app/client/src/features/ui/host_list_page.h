#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "models/host_info.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace qv {

class AuthController;
enum class OperatorStatus;
class OperatorController;
class PlayerPage;
class RecordingsBar;
class SessionPage;

// The signed-in home: title bar with the operator's name and sign-out, the connection bar, the
// pending-request banner and the host list. While the controller has a session code the session
// screen stands in the whole page's place. It keeps no data: each part follows its own signal
// of the two state holders.
class HostListPage : public QWidget {
  Q_OBJECT

 public:
  HostListPage(AuthController* auth, OperatorController* controller, QWidget* parent = nullptr);

  SessionPage* sessionPage() const;
  PlayerPage* playerPage() const;
  RecordingsBar* recordingsBar() const { return _recordingsBar; }
  // Shows the player for `path` in the list's place until its back button.
  void openRecording(const QString& path);

  // The text under the connection bar for the controller's status.
  static QString statusText(OperatorStatus status);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Ends the hub connections, then forgets the sign-in.
  QCoro::Task<> _signOut();
  class ConnBar;
  class PendingBanner;

  void _showSessionOrList();
  void _refreshOperator();
  void _refreshConnection();
  void _refreshRequest();
  void _rebuildHosts();
  void _refreshConnectButtons();

  AuthController* _auth;
  OperatorController* _controller;
  QStackedLayout* _stack = nullptr;
  QWidget* _listPage = nullptr;
  QPointer<SessionPage> _sessionPage;
  QPointer<PlayerPage> _playerPage;
  RecordingsBar* _recordingsBar = nullptr;
  QLabel* _operatorName = nullptr;
  ConnBar* _connBar = nullptr;
  PendingBanner* _banner = nullptr;
  QWidget* _noticeRow = nullptr;
  QLabel* _notice = nullptr;
  // "Try again" beside a failed connect's notice; the controller retries on its own as well.
  QPushButton* _retry = nullptr;
  QLabel* _empty = nullptr;
  QScrollArea* _scroll = nullptr;
  QVBoxLayout* _tiles = nullptr;
  QList<QPushButton*> _connectButtons;
  bool _connectRequested = false;
};

}  // namespace qv
