#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/api/api_client.h"

namespace qv {

class AppStorage;

// The sign-in state holder the screens observe: signed out, signing in, signed in.
class AuthController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* lastUsernameKey = "lastUsername";
  // The error of a sign-in that did not reach the server (UTF-8).
  static constexpr const char* connectionErrorText = "خطا در ارتباط با سرور. اتصال را بررسی کنید.";

  // `api` and `storage` outlive the controller (all of them live until the process ends).
  AuthController(ApiClient* api, AppStorage* storage, QObject* parent = nullptr);

  const std::optional<OperatorSession>& session() const { return _session; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }

  // True when the operator is now signed in. Never throws; failures end up in error().
  QCoro::Task<bool> login(QString username, QString password);
  // Local only: nothing is sent to the server.
  void logout();
  // The access token of the current sign-in, or the empty text.
  QString token() const;
  QString lastUsername() const;

 signals:
  void changed();

 private:
  ApiClient* _api;
  AppStorage* _storage;
  std::optional<OperatorSession> _session;
  bool _busy = false;
  std::optional<QString> _error;
};

}  // namespace qv
