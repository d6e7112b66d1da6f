// What a hostile peer can try against the server itself: oversized WebSocket frames, a web page
// calling the admin endpoint, files outside the send folder, a public address with the demo
// account, the demo password on a real display, guessing passwords, folders planted by another
// user of the machine.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include "codecs/file_transfer_codec.h"
#include "dev_server.h"
#include "own_folder.h"
#include "private_display.h"
#include "simulated_host.h"
#include "test_hub.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// A TCP connection upgraded to a hub by hand, so frames can be written byte by byte.
bool upgradeByHand(QTcpSocket& socket, quint16 port, const QString& target) {
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3'000)) return false;
  socket.write("GET " + target.toUtf8() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  QByteArray head;
  (void)QTest::qWaitFor(
      [&] {
        head += socket.read(1);  // byte by byte: nothing after the head is taken
        return head.endsWith("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
      },
      3'000);
  // Only the status line is checked; an empty head, after a drop or a timeout, gives false.
  return head.startsWith("HTTP/1.1 101");
}

// The header of a masked text frame that announces `length` payload bytes.
QByteArray frameHeader(quint64 length) {
  // 2 fixed bytes, 8 of length and 4 of mask key make 14.
  QByteArray header(14, '\0');
  auto* p = reinterpret_cast<uchar*>(header.data());
  p[0] = 0x81;        // final fragment, text
  p[1] = 0x80 | 127;  // masked, 64-bit length follows
  qToBigEndian<quint64>(length, p + 2);
  return header;  // mask key: zeros
}

// Sends just a header and a little of the payload, so a server that waited for the whole message
// would keep the connection open. Dropping it shows that the announced length alone decides. The
// limit itself is still accepted, while one byte more is refused.
TEST(WebSocketLimitsTest, AnOversizedFrameIsRefusedFromItsHeaderBeforeThePayloadArrives) {
  DevServer server(defaultDemoOptions(0));
  ASSERT_TRUE(server.listen());
  const QString token = signInAsDemo(server.baseUrl());
  struct Case {
    quint64 announced;
    bool dropped;
  };
  for (const Case c : {Case{300'000'000, true}, Case{HubClient::kMaxMessageBytes + 1, true},
                       Case{HubClient::kMaxMessageBytes, false}}) {
    QTcpSocket socket;
    ASSERT_TRUE(upgradeByHand(socket, server.port(), "/hubs/presence?access_token=" + token));
    socket.write(frameHeader(c.announced));
    socket.write(QByteArray(64 * 1024, ' '));  // a small part of what was announced
    // A kept connection uses up the whole wait, so that case gets only 300 ms; a drop ends the
    // wait early and may take up to 5 seconds.
    const bool closed =
        QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                        c.dropped ? 5'000 : 300);
    EXPECT_EQ(closed, c.dropped) << c.announced;
  }
}

// Sends raw requests, because the Host, Origin and Content-Type headers have to be set exactly. A
// foreign Host, or a foreign or null Origin, gives 403, and a content type other than JSON gives
// 415. Each refused case has one thing wrong, so its status points to the rule that caught it.
TEST(AdminEndpointTest, RefusesWhatAWebPageCanSendAndServesLocalTools) {
  DevServer server(defaultDemoOptions(1));
  ASSERT_TRUE(server.listen());
  const QByteArray port = QByteArray::number(server.port());
  const QByteArray body = R"({"text":"pasted by a web page"})";
  // Content-Length is counted from the body, and extra must consist of whole header lines, each
  // ending in CRLF.
  auto clipboard = [&](const QByteArray& host, const QByteArray& extra) {
    return "POST /admin/hosts/sim-host-1/clipboard HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n" + extra +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  };
  auto state = [&](const QByteArray& host) {
    return "GET /admin/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const QByteArray local = "127.0.0.1:" + port;
  const QByteArray json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    QByteArray request;
    QByteArray status;
  };
  const Case refused[] = {
      {"a cross-origin fetch", clipboard(local, json + "Origin: https://evil.example\r\n"), "403"},
      {"a sandboxed page", clipboard(local, json + "Origin: null\r\n"), "403"},
      {"a form", clipboard(local, "Content-Type: application/x-www-form-urlencoded\r\n"), "415"},
      {"a simple fetch", clipboard(local, "Content-Type: text/plain\r\n"), "415"},
      {"no content type", clipboard(local, ""), "415"},
      {"DNS rebinding, POST", clipboard("evil.example:" + port, json), "403"},
      {"DNS rebinding, GET", state("evil.example:" + port), "403"},
      {"a name ending in a loopback", state("127.0.0.1.evil.example"), "403"},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(rawExchange(server.port(), c.request).startsWith("HTTP/1.1 " + c.status)) << c.what;
  }
  // Checked before the accepted cases run, since the first of those fills the clipboard.
  EXPECT_TRUE(server.host(QStringLiteral("sim-host-1"))->clipboardText().isEmpty());

  const Case served[] = {
      {"a local tool", clipboard(local, "Content-Type: application/json; charset=utf-8\r\n"),
       "204"},
      {"localhost", state("localhost:" + port), "200"},
      {"IPv6 loopback", state("[::1]:" + port), "200"},
      {"no port", state("127.0.0.1"), "200"},
  };
  for (const Case& c : served) {
    EXPECT_TRUE(rawExchange(server.port(), c.request).startsWith("HTTP/1.1 " + c.status)) << c.what;
  }
  EXPECT_EQ(server.host(QStringLiteral("sim-host-1"))->clipboardText(),
            QStringLiteral("pasted by a web page"));
}

TEST(AdminEndpointTest, SendFileSendsOnlyRegularFilesInsideTheSendFolder) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  QDir root(scratch.path());
  ASSERT_TRUE(root.mkpath("send/sub") && root.mkpath("outside"));
  auto write = [&](const QString& path) {
    QFile file(root.filePath(path));
    return file.open(QIODevice::WriteOnly) && file.write("content") == 7;
  };
  ASSERT_TRUE(write("send/report.txt") && write("send/sub/nested.txt") &&
              write("outside/secret.txt") && write("send-sibling.txt"));
  ASSERT_TRUE(QFile::link(root.filePath("outside/secret.txt"), root.filePath("send/link-out.txt")));
  ASSERT_TRUE(QFile::link(root.filePath("send/report.txt"), root.filePath("send/link-in.txt")));
  ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("send/folder-out")));

  DevServerOptions options = defaultDemoOptions(1);
  options.grantDelayMs = 10;
  options.screenSize = QSize(160, 90);
  options.sendFolder = root.filePath("send");
  DevServer server(options);
  ASSERT_TRUE(server.listen());
  const QString token = signInAsDemo(server.baseUrl());
  RawHubClient session, relay;
  ASSERT_TRUE(session.connectHub(wsUrl(server.baseUrl(), "/hubs/session", token)));
  const std::string code = requestAndJoin(session, "sim-host-1");
  ASSERT_TRUE(relay.connectHub(wsUrl(server.baseUrl(), "/hubs/relay", token)));
  relay.invoke("JoinRelay", Json::array({code}));
  // The first frame shows that the host is in a running session before a file is asked for.
  ASSERT_TRUE(relay.waitFor("ReceiveFrame").has_value());

  struct Case {
    QString path;
    int status;
  };
  // A path with .. is refused even when, like sub/../report.txt, it would end inside the folder. A
  // missing file gets the same 403 as a forbidden one.
  const Case cases[] = {
      {"report.txt", 202},
      {"sub/nested.txt", 202},
      {root.filePath("send/report.txt"), 202},
      {"link-in.txt", 202},
      {"../outside/secret.txt", 403},
      {"sub/../report.txt", 403},
      {root.filePath("outside/secret.txt"), 403},
      {root.filePath("send-sibling.txt"), 403},  // shares the folder's name as a prefix
      {"/etc/passwd", 403},
      {"link-out.txt", 403},
      {"folder-out/secret.txt", 403},
      {"sub", 403},
      {"missing.txt", 403},
  };
  const QString url = server.baseUrl() + "/admin/hosts/sim-host-1/send-file";
  for (const Case& c : cases) {
    Json request;
    request["path"] = c.path.toStdString();
    EXPECT_EQ(httpPost(url, QByteArray::fromStdString(request.dump())).status, c.status)
        << c.path.toStdString();
  }

  // A send folder that is itself a link (as one planted in a shared folder would be) sends nothing.
  const QString linkedRoot = root.filePath("linked-send");
  ASSERT_TRUE(QFile::link(root.filePath("send"), linkedRoot));
  EXPECT_FALSE(fileInsideFolder(linkedRoot, "report.txt").has_value());
  EXPECT_TRUE(fileInsideFolder(root.filePath("send"), "report.txt").has_value());
}

// Listening on all interfaces is refused for the built-in account and allowed for a chosen one.
// The refusal leaves the server object usable, as the loopback listen on the same object shows.
TEST(ListenTest, AnAddressBeyondLoopbackNeedsAnAccountOfOneOwn) {
  DevServer demo(defaultDemoOptions(0));
  EXPECT_FALSE(demo.listen(QHostAddress::AnyIPv4));
  EXPECT_TRUE(demo.errorString().contains("--account")) << demo.errorString().toStdString();
  EXPECT_TRUE(demo.listen(QHostAddress::LocalHost));

  DevServerOptions own;
  own.accounts = {Account{QStringLiteral("sara"), QStringLiteral("a long secret"), QString(), 0}};
  DevServer server(own);
  EXPECT_TRUE(server.listen(QHostAddress::AnyIPv4));

  // The executable says why and stops before listening.
  QProcess process;
  // Port 0 lets the system choose, so a port already in use cannot be the reason for the failure.
  process.start(QStringLiteral(QV_DEVSERVER_EXECUTABLE),
                {QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"),
                 QStringLiteral("0"), QStringLiteral("--hosts"), QStringLiteral("0")});
  ASSERT_TRUE(process.waitForFinished(30'000));
  EXPECT_EQ(process.exitCode(), 2);
  const QByteArray why = process.readAllStandardError();
  EXPECT_TRUE(why.contains("demo account") && why.contains("--account")) << why.toStdString();
  EXPECT_FALSE(process.readAllStandardOutput().contains("listening"));
}

// The executable as a user starts it, until it has said everything it says at start-up.
class ServerProcess {
 public:
  // Collects standard output until the send-file folder line or the end of the process, so that
  // baseUrl() and demoPassword() can read it afterwards. Standard error is left unread for the
  // tests.
  explicit ServerProcess(const QStringList& arguments) {
    _process.start(QStringLiteral(QV_DEVSERVER_EXECUTABLE), arguments);
    (void)QTest::qWaitFor(
        [this] {
          // Reading empties the process's buffer, so the pieces are gathered in _out; a line may
          // arrive in two parts.
          _out += _process.readAllStandardOutput();
          return _out.contains("send-file folder:") || _process.state() == QProcess::NotRunning;
        },
        30'000);
  }
  // Asks the process to stop and gives it up to 10 seconds, so that one server is gone before a
  // test starts the next.
  ~ServerProcess() {
    _process.terminate();
    _process.waitForFinished(10'000);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool listening() const { return _process.state() == QProcess::Running && !baseUrl().isEmpty(); }
  QString baseUrl() const { return _printed(R"re(^quorvan_devserver listening on (\S+)$)re"); }
  QString demoPassword() const {
    return _printed(R"re(^demo account: user "demo", password "(.*)"$)re");
  }
  int signIn(const QString& username, const QString& password) const {
    Json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    return httpPost(baseUrl() + QStringLiteral("/api/auth/operator/login"),
                    QByteArray::fromStdString(body.dump()))
        .status;
  }
  QProcess& process() { return _process; }

 private:
  // Finds the first whole line that fits and returns its first group; the multiline option makes ^
  // and $ match at line ends. No match gives an empty string, which is how callers see that a line
  // was not printed.
  QString _printed(const char* pattern) const {
    const auto match =
        QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(_out));
    return match.hasMatch() ? match.captured(1) : QString();
  }
  QProcess _process;
  QByteArray _out;
};

// Starts the executable five times, each in a block of its own, so one server is stopped before
// the next starts. While --display hands over a screen, the password must be new at each start or
// the user's own; without it, the documented one remains.
TEST(RealDisplayAccountTest, ADisplayIsNeverHandedOverWithThePublicDemoPassword) {
  // Declared first, so the display outlives the servers that stream it.
  PrivateDisplay display(320, 200);
  ASSERT_TRUE(display.running()) << "Xvfb did not start";
  const Account demo = demoAccount();
  const QStringList streamed = {QStringLiteral("--port"),    QStringLiteral("0"),
                                QStringLiteral("--hosts"),   QStringLiteral("0"),
                                QStringLiteral("--display"), display.name()};

  // Without --account: the demo user with a password of its own, new at each start.
  QString first;
  {
    ServerProcess server(streamed);
    ASSERT_TRUE(server.listening());
    first = server.demoPassword();
    EXPECT_GE(first.size(), 16);
    EXPECT_NE(first, demo.password);
    EXPECT_EQ(server.signIn(demo.username, demo.password), 401);
    EXPECT_EQ(server.signIn(demo.username, first), 200);
  }
  {
    ServerProcess server(streamed);
    ASSERT_TRUE(server.listening());
    EXPECT_NE(server.demoPassword(), first);
    EXPECT_FALSE(server.demoPassword().isEmpty());
  }
  // An account of one's own is the only one, and no demo line is printed.
  {
    ServerProcess server(
        streamed + QStringList{QStringLiteral("--account"), QStringLiteral("sara:a long secret")});
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(server.demoPassword().isEmpty());
    EXPECT_EQ(server.signIn(QStringLiteral("sara"), QStringLiteral("a long secret")), 200);
    EXPECT_EQ(server.signIn(demo.username, demo.password), 401);
  }
  // The demo's public password given by hand is refused before anything listens.
  {
    ServerProcess server(
        streamed + QStringList{QStringLiteral("--account"), demo.username + ':' + demo.password});
    // The constructor may already have seen the process end, and waitForFinished() returns false
    // for one that is not running, so the state is checked first.
    ASSERT_TRUE(server.process().state() == QProcess::NotRunning ||
                server.process().waitForFinished(10'000));
    EXPECT_EQ(server.process().exitCode(), 2);
    EXPECT_TRUE(server.process().readAllStandardError().contains("public password"));
    EXPECT_FALSE(server.listening());
  }
  // Without --display the demo password stays the documented one.
  {
    ServerProcess server({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--hosts"),
                          QStringLiteral("0")});
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(server.demoPassword(), demo.password);
  }
}

// Follows one address through the count: four failures, a success that resets them, four more that
// still get 401, and a fifth that starts the lockout. Had the success not reset the count, the
// first failure after it would have been the fifth, and the next one would get 429.
TEST(SignInThrottleTest, FailuresFromOneAddressLockItOutForAWhileAndASuccessForgetsThem) {
  DevServerOptions options;
  options.accounts = {Account{QStringLiteral("sara"), QStringLiteral("right"), QString(), 0}};
  options.signInThrottle.lockout = std::chrono::milliseconds(3'000);  // short, to see it lift
  DevServer server(options);
  ASSERT_TRUE(server.listen());
  // Both are loopback addresses on Linux, so one machine can play two clients by sending from each
  // of them.
  const QHostAddress guesser(QStringLiteral("127.0.0.1"));
  const QHostAddress neighbour(QStringLiteral("127.0.0.2"));
  auto signIn = [&](const QHostAddress& from, const QByteArray& password) {
    // The password goes in without JSON escaping, so it must not hold quotes or backslashes.
    const QByteArray body = R"({"username":"sara","password":")" + password + R"("})";
    return rawExchange(server.port(),
                       "POST /api/auth/operator/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body,
                       3'000, from);
  };
  auto status = [&](const QHostAddress& from, const QByteArray& password) {
    // Twelve characters cover HTTP/1.1, a space and the three status digits.
    return signIn(from, password).left(12);
  };

  // Four failures, then a success: it forgets them, so four more are still only failures.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(status(guesser, "wrong"), "HTTP/1.1 401");
  ASSERT_EQ(status(guesser, "right"), "HTTP/1.1 200");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(status(guesser, "wrong"), "HTTP/1.1 401") << i;

  // The fifth failure in a row locks the address out: even the right password is refused, with
  // the error shape the console shows and how long to wait.
  ASSERT_EQ(status(guesser, "wrong"), "HTTP/1.1 401");
  const QByteArray refused = signIn(guesser, "right");
  ASSERT_TRUE(refused.startsWith("HTTP/1.1 429")) << refused.toStdString();
  // The lockout of 3,000 ms is told in whole seconds, and a moment after it began it must still
  // read 3.
  EXPECT_TRUE(refused.contains("\r\nRetry-After: 3\r\n")) << refused.toStdString();
  // The body starts 4 bytes past the start of the blank line's CRLF pair; with exceptions off, bad
  // JSON gives a discarded value, which is_object() rejects below.
  const Json error =
      Json::parse(refused.mid(refused.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false);
  ASSERT_TRUE(error.is_object() && error["error"].is_string()) << refused.toStdString();
  EXPECT_FALSE(error["error"].get<std::string>().empty());
  // A locked-out address gets 429 for a wrong password too, so the reply does not tell a right
  // guess from a wrong one.
  EXPECT_EQ(status(guesser, "wrong"), "HTTP/1.1 429");

  // Another address is not held up.
  EXPECT_EQ(status(neighbour, "right"), "HTTP/1.1 200");

  // The lockout ends by itself; the attempts refused meanwhile did not lengthen it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return status(guesser, "right") == "HTTP/1.1 200"; }, 10'000));
}

// Where a simulated host stores what the operator sends it, after one file was offered and sent.
struct StoredFile {
  bool ok = false;
  QString hostFolder;
};
// Runs a whole server with one host, sends it a 5-byte file and reports the outcome. An empty
// optional means that a step before the outcome failed, while ok = false means the host was done
// with the transfer but did not accept it. Callers need that difference: a broken set-up must not
// pass for a refusal.
std::optional<StoredFile> sendOneFileToHost(const QString& filesFolder) {
  DevServerOptions options = defaultDemoOptions(1);
  options.grantDelayMs = 10;
  options.screenSize = QSize(160, 90);
  options.filesFolder = filesFolder;
  DevServer server(options);
  if (!server.listen()) return std::nullopt;
  const QString token = signInAsDemo(server.baseUrl());
  RawHubClient session, relay;
  if (!session.connectHub(wsUrl(server.baseUrl(), "/hubs/session", token))) return std::nullopt;
  const std::string code = requestAndJoin(session, "sim-host-1");
  if (code.empty() || !relay.connectHub(wsUrl(server.baseUrl(), "/hubs/relay", token)))
    return std::nullopt;
  relay.invoke("JoinRelay", Json::array({code}));
  // Waits for the first frame, so the file messages go to a host that is already streaming.
  if (!relay.waitFor("ReceiveFrame")) return std::nullopt;
  const auto send = [&](const qv::FileMessage& message) {
    relay.invoke(
        "SendFileChunk",
        Json::array({code, qv::FileTransferCodec::encode(message).toBase64().toStdString()}));
  };
  const QString id = QStringLiteral("t1");
  send(qv::FileMessage::offer(qv::FileDirection::toHost, QStringLiteral("notes.txt"), 5, id));
  send(qv::FileMessage::chunk(id, 0, "hello"));
  send(qv::FileMessage::complete(id));
  SimulatedHost* host = server.host(QStringLiteral("sim-host-1"));
  if (!QTest::qWaitFor([&] { return !host->filesReceived().isEmpty(); }, 10'000))
    return std::nullopt;
  // Copies the values out now, because the host goes away with the local server.
  return StoredFile{host->filesReceived().first().ok, host->filesFolder()};
}

QStringList filesUnder(const QString& folder) {
  QStringList found;
  // Hidden files are included, so a dot-named leftover shows up as well; linked folders are not
  // followed.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) found.append(it.next());
  return found;
}

// The path holds the effective user's number, so two users of one machine get separate folders. It
// is known before listen(), and after it the folder has to exist with the right owner and mode.
TEST(HostFilesFolderTest, TheDefaultFolderIsThisUsersOwnAndOwnerOnly) {
  DevServer server(defaultDemoOptions(1));
  EXPECT_EQ(server.filesFolder(),
            QDir(QDir::tempPath())
                .filePath(QStringLiteral("quorvan-devserver-files-%1").arg(::geteuid())));
  ASSERT_TRUE(server.listen());
  struct stat info = {};
  // lstat() looks at the entry itself, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(QFile::encodeName(server.filesFolder()).constData(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The added slash keeps a sibling whose name merely begins alike from matching.
  EXPECT_TRUE(server.host(QStringLiteral("sim-host-1"))
                  ->filesFolder()
                  .startsWith(server.filesFolder() + QLatin1Char('/')));
}

// Offers a file to hosts with differently prepared folders and looks at two things: whether the
// file was stored, and whether anything turned up in trap, where both links lead. own-root and
// fine-root have the same 0755 mode, so the refusal of own-root is down to the link in it.
TEST(HostFilesFolderTest, FilesAreStoredOnlyInFoldersNobodyElseCanSwap) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QDir root(scratch.path());
  const QString trap = root.filePath(QStringLiteral("trap"));  // where a planter wants them
  ASSERT_TRUE(root.mkpath(QStringLiteral("trap")));
  const auto folderWithMode = [&](const QString& name, mode_t mode) {
    const QString path = root.filePath(name);
    // chmod() sets the mode after mkpath(), because the umask could clear bits such as the group
    // and world write bits of 0777. A failure gives an empty path, caught at the top of the loop
    // below.
    return root.mkpath(name) && ::chmod(QFile::encodeName(path).constData(), mode) == 0 ? path
                                                                                        : QString();
  };

  struct Case {
    const char* what;
    QString filesFolder;
    bool stored;
  };
  std::vector<Case> cases;
  const QString linkedRoot = root.filePath(QStringLiteral("linked-root"));
  ASSERT_TRUE(QFile::link(trap, linkedRoot));
  cases.push_back({"a link in the root's place", linkedRoot, false});
  const QString ownRoot = folderWithMode(QStringLiteral("own-root"), 0755);
  ASSERT_TRUE(QFile::link(trap, QDir(ownRoot).filePath(QStringLiteral("sim-host-1"))));
  cases.push_back({"a link in the host folder's place", ownRoot, false});
  cases.push_back(
      {"a root anyone can write to", folderWithMode(QStringLiteral("open-root"), 0777), false});
  // Only root can give a folder to another user here; as anyone else this case is left out.
  const QString foreign = folderWithMode(QStringLiteral("foreign-root"), 0755);
  if (::geteuid() == 0 && ::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0)
    cases.push_back({"another user's root", foreign, false});
  // A host folder of this user's, left open by an earlier run: used, and made owner-only.
  const QString fineRoot = folderWithMode(QStringLiteral("fine-root"), 0755);
  // The nested path makes the host folder inside fine-root, open to all, so that the check for
  // 0700 at the end has something to prove.
  ASSERT_FALSE(folderWithMode(QStringLiteral("fine-root/sim-host-1"), 0777).isEmpty());
  cases.push_back({"an own root with a loose host folder", fineRoot, true});

  for (const Case& c : cases) {
    ASSERT_FALSE(c.filesFolder.isEmpty()) << c.what;
    const auto stored = sendOneFileToHost(c.filesFolder);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->ok, c.stored) << c.what;
    // Checked for the accepted case as well, since a file there would mean that a write had
    // followed a link.
    EXPECT_TRUE(filesUnder(trap).isEmpty()) << c.what;
    if (c.stored) {
      // One file and no more, so no temporary copy may be left beside it.
      EXPECT_EQ(filesUnder(stored->hostFolder).size(), 1) << c.what;
      struct stat info = {};
      ASSERT_EQ(::lstat(QFile::encodeName(stored->hostFolder).constData(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
    }
  }
}

}  // namespace
