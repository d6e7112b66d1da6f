#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

class QNetworkAccessManager;

namespace qv {

class ApiClient;
class AppConfig;
class AppStorage;
class AuthController;
class OperatorController;
class ServerSettings;

// The root of the console: title, theme, locale fa, right to left, and the home that follows
// the sign-in: LoginPage while nobody is signed in, HostListPage afterwards.
class QuorvanClientApp : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* title = "کنسول پشتیبانی کوروان";

  // The state holders outlive the root; it only holds references. `server`, when given, lets
  // the login screen show and change the server's address.
  QuorvanClientApp(AuthController* authController, OperatorController* operatorController,
                   ServerSettings* server = nullptr, QWidget* parent = nullptr);

  AuthController* authController() const { return _authController; }
  OperatorController* operatorController() const { return _operatorController; }
  QWidget* home() const { return _home; }

  // Theme, locale and writing direction of the whole application; done once per process.
  static void applyApplicationSettings();

 private:
  void _showHome();

  AuthController* _authController;
  OperatorController* _operatorController;
  ServerSettings* _server;
  QPointer<QWidget> _home;
};

// The long-lived objects of the console, created once by consoleMain and kept until the
// process ends (members are destroyed in reverse order: the sign-in holder first).
struct Console {
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<AppConfig> config;
  std::unique_ptr<ServerSettings> server;
  std::unique_ptr<QNetworkAccessManager> http;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<AuthController> authController;
  std::unique_ptr<OperatorController> operatorController;
  QPointer<QuorvanClientApp> root;  // owned by the host window

  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
};

// The console's start-up, after the runner has created the Qt application: settings store,
// configuration, REST client, sign-in holder, operator controller, then the root placed into `hostWindow` (which
// takes it over). The arguments are the runner's, as UTF-8 texts; the console ignores them.
std::unique_ptr<Console> consoleMain(const QStringList& arguments, QWidget* hostWindow);

}  // namespace qv
