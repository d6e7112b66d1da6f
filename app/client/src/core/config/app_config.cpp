#include "core/config/app_config.h"

#include <QUrl>

#include "core/storage/app_storage.h"

#ifndef QV_DEFAULT_SERVER_HOST
#define QV_DEFAULT_SERVER_HOST "127.0.0.1"
#endif

namespace qv {

QString AppConfig::defaultServerBaseUrl() {
  QString host = QStringLiteral(QV_DEFAULT_SERVER_HOST);
  if (host.contains(u':') && !host.startsWith(u'[')) {
    host = u'[' + host + u']';  // an IPv6 literal needs its brackets inside a URL
  }
  return QStringLiteral("http://") + host + QStringLiteral(":5227");
}

AppConfig AppConfig::load(AppStorage* storage) {
  const QString key = QLatin1String(serverBaseUrlKey);
  if (const auto stored = storage->getString(key)) {
    return AppConfig(*stored);  // a present value is used as it is, even the empty text
  }
  const QString fallback = defaultServerBaseUrl();
  if (!storage->contains(key)) {
    storage->setString(key, fallback);
  }
  // A hand-edited value that is not text is left in the file for the operator to correct;
  // this run uses the default.
  return AppConfig(fallback);
}

QString AppConfig::wsBaseUrl() const {
  QUrl url(_serverBaseUrl);
  url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                        : QStringLiteral("ws"));
  QString text = url.toString();
  if (text.endsWith(u'/')) {
    text.chop(1);
  }
  return text;
}

}  // namespace qv
