/*
 * Takes AuthController and ApiClient through a refused, an accepted and a repeated sign-in against
 * a development server listening in the same process. The tokens the console ends up with are
 * checked against the server's own records, so both sides must agree on who is signed in.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "core/api/api_client.h"
#include "core/storage/app_storage.h"
#include "dev_server.h"
#include "features/auth/auth_controller.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

// The sign-in end to end against the development server, started in-process.
TEST(DevServerSignIn, DemoAccountSignsInAndAWrongPasswordShowsTheServerText) {
  devserver::DevServer server(devserver::defaultDemoOptions(0));
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)) << server.errorString().toStdString();
  const devserver::Account demo = devserver::demoAccount();

  QTemporaryDir exe, tmp;
  auto storage = AppStorage::open(exe.path(), tmp.path());
  QNetworkAccessManager http;
  ApiClient api(server.baseUrl(), &http);
  AuthController auth(&api, storage.get());

  EXPECT_FALSE(test::await(auth.login(demo.username, demo.password + "x")));
  ASSERT_TRUE(auth.error().has_value());
  EXPECT_FALSE(auth.error()->isEmpty());
  // Neither the "unknown error" text nor the "check the connection" text may show up here.
  EXPECT_NE(*auth.error(), "خطای نامشخص");
  EXPECT_NE(*auth.error(), "خطا در ارتباط با سرور. اتصال را بررسی کنید.");

  // The spaces around the name must not matter: sign-in succeeds and lastUsername() gives back the
  // bare name.
  ASSERT_TRUE(test::await(auth.login(" " + demo.username + " ", demo.password)));
  const QString firstToken = auth.token();
  EXPECT_FALSE(firstToken.isEmpty());
  EXPECT_EQ(auth.session()->username, demo.username);
  EXPECT_TRUE(server.signInFor(firstToken).has_value());
  EXPECT_EQ(auth.lastUsername(), demo.username);

  auth.logout();
  ASSERT_TRUE(test::await(auth.login(demo.username, demo.password)));
  EXPECT_NE(auth.token(), firstToken);  // a fresh token per sign-in
}

}  // namespace
}  // namespace qv
