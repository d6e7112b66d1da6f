/*
 * Holds the operator's sign-in state and emits changed() after each update so that observers can
 * read it anew. A sign-in awaits the API client, then stores either a session or an error text;
 * signing out drops the session. The user name of the last successful sign-in is kept in storage.
 */
#include "features/auth/auth_controller.h"

#include <QPointer>
#include <QtGlobal>

#include "core/storage/app_storage.h"

namespace qv {

namespace {
const QString connectionErrorText = QString::fromUtf8(AuthController::connectionErrorText);
}

AuthController::AuthController(ApiClient* api, AppStorage* storage, QObject* parent)
    : QObject(parent), _api(api), _storage(storage) {}

QCoro::Task<bool> AuthController::login(QString username, QString password) {
  // The controller can be destroyed while the request is awaited. The outcome therefore goes into
  // locals first, and no member is touched until this pointer has been checked.
  QPointer<AuthController> self(this);
  const QString trimmed = username.trimmed();
  _busy = true;
  _error.reset();
  emit changed();

  std::optional<OperatorSession> signedIn;
  std::optional<QString> failure;
  try {
    signedIn = co_await _api->login(trimmed, password);
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    // The reply's text names the failure, never the password or a token.
    qWarning("Sign-in failed: %s", e.what());
    failure = connectionErrorText;
  } catch (...) {
    failure = connectionErrorText;
  }
  if (!self) {
    co_return false;
  }

  if (failure) {
    _error = std::move(failure);
    _busy = false;
    emit changed();
    co_return false;
  }

  _session = std::move(signedIn);
  // Stored only after success, so a mistyped name does not replace the remembered one.
  _storage->setString(QLatin1String(lastUsernameKey), trimmed);
  _busy = false;
  emit changed();
  co_return true;
}

void AuthController::logout() {
  _session.reset();
  emit changed();
}

QString AuthController::token() const {
  return _session ? _session->accessToken : QString();
}

QString AuthController::lastUsername() const {
  return _storage->getString(QLatin1String(lastUsernameKey)).value_or(QString());
}

}  // namespace qv
