#include "main.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "core/api/api_client.h"
#include "core/config/app_config.h"
#include "core/config/server_settings.h"
#include "core/storage/app_folders.h"
#include "core/storage/app_storage.h"
#include "core/theme/app_theme.h"
#include "features/auth/auth_controller.h"
#include "features/journal/session_journal.h"
#include "features/session/operator_controller.h"
#include "features/session/server_link.h"
#include "features/ui/host_list_page.h"
#include "features/ui/login_page.h"

namespace qv {

void QuorvanClientApp::applyApplicationSettings() {
  static bool applied = false;
  if (applied || qApp == nullptr) {
    return;
  }
  applied = true;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) {
    return;
  }
  const QLocale persian(QLocale::Persian, QLocale::Iran);
  QLocale::setDefault(persian);
  // Qt's own Persian texts for its built-in dialogs, menus and tooltips; the translator lives
  // as long as the application.
  // A Windows copy carries them in "translations" beside the executable; Linux takes Qt's.
  auto* qtTexts = new QTranslator(app);
  const QStringList folders{QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
  const bool loaded = std::any_of(folders.begin(), folders.end(), [&](const QString& folder) {
    return qtTexts->load(persian, QStringLiteral("qtbase"), QStringLiteral("_"), folder);
  });
  if (loaded) {
    QCoreApplication::installTranslator(qtTexts);
  } else {
    delete qtTexts;
  }
  AppTheme::light().apply(app);
  // Right to left everywhere, whatever the locale resolves to.
  QApplication::setLayoutDirection(Qt::RightToLeft);
}

QuorvanClientApp::QuorvanClientApp(AuthController* authController,
                                   OperatorController* operatorController, ServerSettings* server,
                                   QWidget* parent)
    : QWidget(parent),
      _authController(authController),
      _operatorController(operatorController),
      _server(server) {
  applyApplicationSettings();
  setObjectName(QStringLiteral("quorvanClientApp"));
  setWindowTitle(QString::fromUtf8(title));
  setLayoutDirection(Qt::RightToLeft);
  setLocale(QLocale(QLocale::Persian, QLocale::Iran));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(_authController, &AuthController::changed, this, &QuorvanClientApp::_showHome);
  _showHome();
}

void QuorvanClientApp::_showHome() {
  const bool signedIn = _authController->session().has_value();
  const bool showing = qobject_cast<HostListPage*>(_home.data()) != nullptr;
  if (_home && signedIn == showing) {
    return;  // the page itself follows busy, error and the operator's name
  }
  QWidget* next = signedIn ? static_cast<QWidget*>(new HostListPage(_authController, _operatorController, this))
                           : static_cast<QWidget*>(new LoginPage(_authController, _server, this));
  if (_home) {
    // The old page may be inside one of its own handlers right now: delete it later.
    _home->hide();
    layout()->removeWidget(_home);
    _home->deleteLater();
  }
  _home = next;
  layout()->addWidget(next);
  next->show();
  next->setFocus();
}

Console::Console() = default;
Console::~Console() = default;

std::unique_ptr<Console> consoleMain(const QStringList& arguments, QWidget* hostWindow) {
  Q_UNUSED(arguments);  // the console has no command-line options
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    throw std::logic_error("the Qt application must exist before the console starts");
  }
  auto console = std::make_unique<Console>();
  // A portable copy keeps its files beside the executable; an installed one in the user's own
  // folders, whose data folder holds recordings and journals and is made for this user alone.
  const AppFolders& folders = AppFolders::current();
  if (folders.placement() == AppFolders::Placement::installed) {
    AppFolders::createPrivateFolder(AppFolders::userDataFolder());
  }
  console->storage = AppStorage::open();
  console->config = std::make_unique<AppConfig>(AppConfig::load(console->storage.get()));
  console->server = std::make_unique<ServerSettings>(console->storage.get(), console->config->serverBaseUrl());
  console->http = std::make_unique<QNetworkAccessManager>();
  console->api = std::make_unique<ApiClient>(console->config->serverBaseUrl(), console->http.get());
  ApiClient* api = console->api.get();
  // A changed address takes effect at the next sign-in.
  QObject::connect(console->server.get(), &ServerSettings::changed, console->server.get(),
                   [api](const QString& url) { api->setBaseUrl(url); });
  console->authController =
      std::make_unique<AuthController>(console->api.get(), console->storage.get());
  AuthController* auth = console->authController.get();
  // Every hub asks for the token at each attempt, so a reconnection uses the current one.
  OperatorControllerOptions options;
  options.downloadsFolder = folders.downloadsFolder();
  options.recordingsFolder = folders.recordingsFolder();
  console->operatorController = std::make_unique<OperatorController>(
      *console->config, [auth] { return auth->token(); }, std::move(options));
  // The hubs follow a changed address too, from the next connection on.
  OperatorController* controller = console->operatorController.get();
  // The operator's own choices (the clipboard sync) follow them from session to session.
  controller->transfers().keepChoicesIn(console->storage.get(), [auth]() -> std::optional<int64_t> {
    return auth->session() ? std::optional<int64_t>(auth->session()->operatorId) : std::nullopt;
  });
  // Every session keeps a journal beside the recordings.
  new SessionJournal(*controller, folders.sessionsFolder(), controller);
  QObject::connect(console->server.get(), &ServerSettings::changed, controller,
                   [controller](const QString& url) { controller->setConfig(AppConfig(url)); });
  auto* root = new QuorvanClientApp(console->authController.get(),
                                    console->operatorController.get(), console->server.get(),
                                    hostWindow);
  console->root = root;
  if (hostWindow != nullptr) {
    if (hostWindow->layout() == nullptr) {
      auto* layout = new QVBoxLayout(hostWindow);
      layout->setContentsMargins(0, 0, 0, 0);
    }
    hostWindow->layout()->addWidget(root);
  }
  return console;
}

}  // namespace qv
