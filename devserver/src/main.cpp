// quorvan_devserver: the support-server stand-in with simulated customer hosts.
#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#include "dev_server.h"

#include <unistd.h>

using namespace qv::devserver;

namespace {

// One stream is shared by all normal output and made at first use. The lines printed through it
// end in Qt::endl, which flushes, so they show at once even when stdout is a pipe.
QTextStream& out() {
  static QTextStream stream(stdout);
  return stream;
}

// SIGTERM and SIGINT end the event loop, so the hosts and the display source close in order
// (the capture library lets go of the X display). The handler only writes to a pipe.
int signalPipe[2] = {-1, -1};

// A signal can interrupt any code, so only async-signal-safe calls such as write() are allowed
// here; Qt calls are not. The result is ignored because one waiting byte is enough to make the
// program quit.
void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

// Must run after the application object exists, which owns the notifier. A signal that comes
// during start-up is not lost: its byte waits in the pipe until exec() runs and then quits the
// loop. When pipe() fails, the signals keep their default action and end the process at once,
// without the orderly close.
void quitOnStopSignals(QCoreApplication& app) {
  if (pipe(signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Exit status 2 stands for options that cannot be used and for a failed listen; main returns 1
// when the display cannot be opened.
int fail(const QString& message) {
  QTextStream(stderr) << "quorvan_devserver: " << message << Qt::endl;
  return 2;
}

}  // namespace

// Options are checked, and the display opened, before the server listens, so a refused option ends
// the program before a client can connect. Returning from main, rather than calling exit(), lets
// the destructors of the server and the display run.
int main(int argc, char** argv) {
  // The hosts' desktops are drawn off screen; the server never opens a window.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform plugin is chosen in this constructor, so the variable has to be set before it.
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quorvan_devserver"));
  quitOnStopSignals(app);

  const Account demo = demoAccount();
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Development stand-in for the support server and customer hosts."));
  parser.addHelpOption();
  const QCommandLineOption listenOption(QStringLiteral("listen"),
                                        QStringLiteral("Address to listen on."),
                                        QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
  const QCommandLineOption portOption(QStringLiteral("port"),
                                      QStringLiteral("Port for REST and hubs."),
                                      QStringLiteral("N"), QStringLiteral("5227"));
  // %1 stands twice and gets the user name both times. arg() with both values fills the places in
  // one pass, so a percent sign in the first value is not taken for a place marker.
  const QCommandLineOption accountOption(
      QStringLiteral("account"),
      QStringLiteral("Operator account user:password[:Full Name] (repeatable; default the demo "
                     "account %1:%2, or with --display %1 with a password made at each start).")
          .arg(demo.username, demo.password),
      QStringLiteral("ACCOUNT"));
  // Defaults are text like anything typed, so they pass through the same conversion and range
  // checks below.
  const QCommandLineOption hostsOption(QStringLiteral("hosts"),
                                       QStringLiteral("Number of simulated hosts."),
                                       QStringLiteral("N"), QStringLiteral("2"));
  const QCommandLineOption hostsFileOption(
      QStringLiteral("hosts-file"),
      QStringLiteral("JSON array of simulated hosts (instead of --hosts)."),
      QStringLiteral("FILE.json"));
  const QCommandLineOption grantOption(
      QStringLiteral("grant"),
      QStringLiteral("How customers answer access requests: auto, never, refuse."),
      QStringLiteral("MODE"), QStringLiteral("auto"));
  const QCommandLineOption grantDelayOption(
      QStringLiteral("grant-delay"),
      QStringLiteral("Milliseconds before a customer grants access."), QStringLiteral("MS"),
      QStringLiteral("1500"));
  const QCommandLineOption stunOption(
      QStringLiteral("stun-server"),
      QStringLiteral("STUN server offered to sessions, e.g. stun:127.0.0.1:3478."),
      QStringLiteral("HOST:PORT"));
  const QCommandLineOption endAfterOption(
      QStringLiteral("end-session-after"),
      QStringLiteral("End every session this many seconds after the grant."),
      QStringLiteral("SECONDS"), QStringLiteral("0"));
  const QCommandLineOption screenOption(
      QStringLiteral("screen"), QStringLiteral("Size of each host's first monitor."),
      QStringLiteral("WIDTHxHEIGHT"), QStringLiteral("1920x1080"));
  const QCommandLineOption filesOption(
      QStringLiteral("files-folder"),
      QStringLiteral("Folder for files sent to hosts (one subfolder per host)."),
      QStringLiteral("DIR"));
  const QCommandLineOption sendFileOption(
      QStringLiteral("send-file"),
      QStringLiteral("Local file each host sends to the console once a session's relay is joined."),
      QStringLiteral("PATH"));
  const QCommandLineOption noDirectOption(
      QStringLiteral("no-direct-path"),
      QStringLiteral("Hosts ignore the console's candidates and stream through the relay only."));
  parser.addOption(noDirectOption);
  const QCommandLineOption fragmentSizeOption(
      QStringLiteral("fragment-size"),
      QStringLiteral("Payload bytes of each UDP fragment on the direct path, 1 to 1200 (default 1200)."),
      QStringLiteral("BYTES"));
  parser.addOption(fragmentSizeOption);
  const QCommandLineOption dropFragmentsOption(
      QStringLiteral("drop-fragments"),
      QStringLiteral("Share of UDP fragments the hosts leave unsent, 0 to 1 (for tests)."),
      QStringLiteral("SHARE"));
  parser.addOption(dropFragmentsOption);
  const QCommandLineOption stunPortOption(
      QStringLiteral("stun-port"),
      QStringLiteral("Run a STUN responder on this UDP port (0: any) and offer it to sessions."),
      QStringLiteral("N"));
  parser.addOption(stunPortOption);
  const QCommandLineOption displayOption(
      QStringLiteral("display"),
      QStringLiteral("Stream this real X display (for example :5) from every host and inject the "
                     "operator's input into it, instead of synthetic desktops."),
      QStringLiteral(":N"));
  const QCommandLineOption codecOption(
      QStringLiteral("codec"),
      QStringLiteral("With --display: jpeg (changed tiles) or h264; without it the session's "
                     "quality decides (Auto: H.264, the others: JPEG tiles)."),
      QStringLiteral("jpeg|h264"));
  const QCommandLineOption captureOption(
      QStringLiteral("capture"),
      QStringLiteral("With --display: damage (grab when X reports drawing; the default) or poll "
                     "(grab and compare the whole screen at every tick)."),
      QStringLiteral("damage|poll"));
  parser.addOptions({displayOption, codecOption, captureOption});
  const QCommandLineOption sendFolderOption(
      QStringLiteral("send-folder"),
      QStringLiteral("The only folder whose files the admin endpoint's send-file may send "
                     "(default: a folder of this user's own under the temporary folder)."),
      QStringLiteral("DIR"));
  const QCommandLineOption misbehaveOption(
      QStringLiteral("misbehave"),
      QStringLiteral("Every host also sends, once a session, what a broken host might: %1.")
          .arg(misbehaviourNames().join(QStringLiteral(", "))),
      QStringLiteral("KIND"));
  parser.addOptions({sendFolderOption, misbehaveOption});
  const QCommandLineOption relayReadOption(
      QStringLiteral("relay-read-kbps"),
      QStringLiteral("Read what consoles send on the relay hub at this many kilobits per second, "
                     "as over a slow uplink (0: full speed)."),
      QStringLiteral("N"));
  const QCommandLineOption noKeyFrameOnJoinOption(
      QStringLiteral("no-key-frame-on-join"),
      QStringLiteral("Hosts do not restart their stream with a key frame when a console joins the "
                     "relay again (only a repeated SetQuality brings one)."));
  parser.addOptions({relayReadOption, noKeyFrameOnJoinOption});
  // process() knows only the options added before it; one declared above but left out of these
  // calls would be rejected as unknown.
  parser.addOptions({listenOption, portOption, accountOption, hostsOption, hostsFileOption,
                     grantOption, grantDelayOption, stunOption, endAfterOption, screenOption,
                     filesOption, sendFileOption});
  // Ends the program itself for --help and for an unknown option, so nothing below runs then.
  parser.process(app);

  bool ok = false;
  // toInt sets ok at each call, so one flag serves the checks below as long as it is read before
  // the next conversion. The range is checked even when --hosts-file replaces these hosts later.
  const int hostCount = parser.value(hostsOption).toInt(&ok);
  if (!ok || hostCount < 0 || hostCount > 1000)
    return fail(QStringLiteral("--hosts needs a number from 0 to 1000"));
  DevServerOptions options = defaultDemoOptions(hostCount);
  // Emptied so that only --account entries count; useDemo below reads an empty list as none given.
  options.accounts.clear();

  const QStringList accountTexts = parser.values(accountOption);
  for (const QString& text : accountTexts) {
    // "op:pw:Full Name" gives first 2 and second 5, so the password is the 2 characters from
    // position 3, and everything from position 6 is the full name. A password therefore cannot
    // contain a colon, while the full name can. A missing colon (-1) and an empty user name (0)
    // are both refused.
    const qsizetype first = text.indexOf(QLatin1Char(':'));
    if (first <= 0) return fail(QStringLiteral("--account needs user:password[:Full Name]"));
    const qsizetype second = text.indexOf(QLatin1Char(':'), first + 1);
    Account account;
    account.username = text.left(first);
    account.password = second < 0 ? text.mid(first + 1) : text.mid(first + 1, second - first - 1);
    account.fullName = second < 0 ? QString() : text.mid(second + 1);
    // Catches "op:" as well as "op::Full Name".
    if (account.password.isEmpty())
      return fail(QStringLiteral("--account %1 has an empty password").arg(account.username));
    options.accounts.append(account);
  }
  // With a real display a sign-in is a seat at this machine's screen and keyboard: a public
  // password would hand it to every local account, so the demo's is refused and, without
  // --account, the demo user gets a new one at each start, printed once.
  const bool realDisplay = parser.isSet(displayOption);
  if (realDisplay) {
    for (const auto& account : std::as_const(options.accounts)) {
      // Only the password is compared, so a different user name with the demo password is refused
      // too.
      if (account.password == demo.password) {
        return fail(QStringLiteral("--display: account %1 has the demo account's public password; "
                                   "give it another one")
                        .arg(account.username));
      }
    }
  }
  const bool useDemo = options.accounts.isEmpty();
  // Kept for the output at the end, so the password shown there is the one that was added.
  const Account printed = realDisplay ? demoAccountWithFreshPassword() : demo;
  if (useDemo) options.accounts.append(printed);

  if (parser.isSet(hostsFileOption)) {
    try {
      // Replaces the hosts made from --hosts altogether. The reader throws with its reason, which
      // becomes the error line and exit status 2.
      options.hosts = readHostsFile(parser.value(hostsFileOption));
    } catch (const std::exception& error) {
      return fail(QString::fromUtf8(error.what()));
    }
  }

  const QString grant = parser.value(grantOption);
  // Compared exactly, so "Auto" is refused rather than falling back to the default.
  if (grant == QLatin1String("auto")) {
    options.grantMode = GrantMode::afterDelay;
  } else if (grant == QLatin1String("never")) {
    options.grantMode = GrantMode::never;
  } else if (grant == QLatin1String("refuse")) {
    options.grantMode = GrantMode::refuse;
  } else {
    return fail(QStringLiteral("--grant is one of auto, never, refuse"));
  }
  options.grantDelayMs = parser.value(grantDelayOption).toInt(&ok);
  if (!ok || options.grantDelayMs < 0)
    return fail(QStringLiteral("--grant-delay needs a number of milliseconds"));

  // When the option is absent, the value from defaultDemoOptions stays; the same goes for the
  // other fields set only under isSet.
  if (parser.isSet(stunOption)) options.stunServer = parser.value(stunOption);
  options.endSessionAfterSecs = parser.value(endAfterOption).toInt(&ok);
  if (!ok || options.endSessionAfterSecs < 0)
    return fail(QStringLiteral("--end-session-after needs a number of seconds"));

  const QStringList screen = parser.value(screenOption).split(QLatin1Char('x'));
  // toInt gives 0 for text that is no number, and a wrong number of parts is made 0 here, so the
  // range check also catches "1920", "1920x" and "axb".
  const int screenWidth = screen.size() == 2 ? screen[0].toInt() : 0;
  const int screenHeight = screen.size() == 2 ? screen[1].toInt() : 0;
  if (screenWidth < 64 || screenHeight < 64 || screenWidth > 7680 || screenHeight > 4320) {
    return fail(QStringLiteral("--screen needs WIDTHxHEIGHT between 64x64 and 7680x4320"));
  }
  options.screenSize = QSize(screenWidth, screenHeight);
  options.filesFolder = parser.value(filesOption);
  options.directPath = !parser.isSet(noDirectOption);
  if (parser.isSet(fragmentSizeOption)) {
    // toUInt fails on a negative number, so only 0 and values above 1200 are left for the
    // comparisons.
    const uint size = parser.value(fragmentSizeOption).toUInt(&ok);
    if (!ok || size < 1 || size > 1200)
      return fail(QStringLiteral("--fragment-size needs a number from 1 to 1200"));
    options.fragmentPayload = size;
  }
  if (parser.isSet(dropFragmentsOption)) {
    const double share = parser.value(dropFragmentsOption).toDouble(&ok);
    if (!ok || !(share >= 0) || share > 1)
      return fail(QStringLiteral("--drop-fragments needs a share from 0 to 1"));
    options.fragmentDropShare = share;
  }
  if (parser.isSet(stunPortOption)) {
    const uint stunPort = parser.value(stunPortOption).toUInt(&ok);
    // Checked before the cast, where 65536 would wrap to 0, which asks for any free port. 0 itself
    // is allowed.
    if (!ok || stunPort > 65535)
      return fail(QStringLiteral("--stun-port needs a number from 0 to 65535"));
    options.stunPort = static_cast<quint16>(stunPort);
  }
  if (parser.isSet(sendFileOption)) {
    options.sendFileOnJoin = parser.value(sendFileOption);
    // Checked at start, so a mistyped path shows here and not first when a session joins its
    // relay.
    if (!QFileInfo(options.sendFileOnJoin).isReadable())
      return fail(QStringLiteral("--send-file: cannot read %1").arg(options.sendFileOnJoin));
  }

  // Empty when the option is not given; the last line of the output asks the server for the
  // folder, not this field.
  options.sendFolder = parser.value(sendFolderOption);
  if (parser.isSet(relayReadOption)) {
    const int kbps = parser.value(relayReadOption).toInt(&ok);
    if (!ok || kbps < 0 || kbps > 10'000'000)
      return fail(QStringLiteral("--relay-read-kbps needs a number from 0 to 10000000"));
    options.relayReadKbps = kbps;
  }
  options.keyFrameOnRelayJoin = !parser.isSet(noKeyFrameOnJoinOption);
  if (parser.isSet(misbehaveOption)) {
    const auto kind = misbehaviourFromName(parser.value(misbehaveOption));
    // The names in this error come from the same list as those in the help text.
    if (!kind) {
      return fail(QStringLiteral("--misbehave is one of %1")
                      .arg(misbehaviourNames().join(QStringLiteral(", "))));
    }
    options.misbehaviour = *kind;
  }

  // Without --codec the field is left alone, which the output below can report as a third case:
  // H.264 at Auto, JPEG tiles otherwise.
  if (parser.isSet(codecOption)) {
    const QString codec = parser.value(codecOption);
    if (codec == QLatin1String("jpeg")) {
      options.displayCodec = DisplayCodec::jpeg;
    } else if (codec == QLatin1String("h264")) {
      options.displayCodec = DisplayCodec::h264;
    } else {
      return fail(QStringLiteral("--codec is one of jpeg, h264"));
    }
    if (!parser.isSet(displayOption))
      return fail(QStringLiteral("--codec needs --display"));
  }
  // Damage is the default, so naming it needs no assignment; a word other than the two is an
  // error.
  CaptureTrigger captureTrigger = CaptureTrigger::damage;
  if (parser.isSet(captureOption)) {
    const QString trigger = parser.value(captureOption);
    if (trigger == QLatin1String("poll")) {
      captureTrigger = CaptureTrigger::poll;
    } else if (trigger != QLatin1String("damage")) {
      return fail(QStringLiteral("--capture is one of damage, poll"));
    }
    if (!parser.isSet(displayOption))
      return fail(QStringLiteral("--capture needs --display"));
  }
  // Opened before anything listens: a display that cannot be captured stops the start.
  std::unique_ptr<DisplaySource> display;
  if (parser.isSet(displayOption)) {
    QString why;
    display = DisplaySource::open(parser.value(displayOption), &why, captureTrigger);
    if (!display) {
      QTextStream(stderr) << "quorvan_devserver: --display " << parser.value(displayOption)
                          << ": " << why << Qt::endl;
      return 1;
    }
    // The options hold a plain pointer, and main keeps the ownership. display is declared before
    // server, so the server is destroyed first and does not outlive the display it uses.
    options.display = display.get();
  }

  // Takes a literal address only; a name such as localhost gives a null address and is refused, as
  // nothing is looked up.
  const QHostAddress address(parser.value(listenOption));
  if (address.isNull()) return fail(QStringLiteral("--listen needs an IP address"));
  // 0 passes the check; the address printed after listen comes from the server and not from this
  // value.
  const uint port = parser.value(portOption).toUInt(&ok);
  if (!ok || port > 65535) return fail(QStringLiteral("--port needs a number from 0 to 65535"));

  DevServer server(options);
  if (!server.listen(address, static_cast<quint16>(port))) {
    return fail(QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(address.toString())
                    .arg(port)
                    .arg(server.errorString()));
  }
  // Printed only once listen has succeeded, so a script may wait for this line before connecting.
  out() << "quorvan_devserver listening on " << server.baseUrl() << Qt::endl;
  if (server.stunPort() != 0)
    out() << "STUN responder on UDP port " << server.stunPort() << Qt::endl;
  // Only the demo account's password is printed. For accounts given with --account the output has
  // the user name alone.
  if (useDemo) {
    out() << "demo account: user \"" << printed.username << "\", password \"" << printed.password
          << "\"" << Qt::endl;
    if (realDisplay)
      out() << "(--display: the demo password is new at each start; --account sets one)"
            << Qt::endl;
  } else {
    for (const auto& account : options.accounts)
      out() << "account: " << account.username << Qt::endl;
  }
  if (display) {
    const QSize size = display->screenSize(0);
    out() << "hosts stream display " << display->name() << " (" << size.width() << "x"
          << size.height() << ", " << display->monitorCount()
          << (display->monitorCount() == 1 ? " monitor), " : " monitors), ")
          << (options.displayCodec == DisplayCodec::jpeg   ? "JPEG tiles"
              : options.displayCodec == DisplayCodec::h264 ? "H.264"
                                                           : "H.264 at Auto, JPEG tiles otherwise")
          << (display->watchingDamage() ? ", captured on damage" : ", polled") << Qt::endl;
  }
  for (const auto& host : options.hosts) {
    // With a real display the count comes from that display, and the host's own monitorCount is
    // not used in this line.
    const int monitors = display ? display->monitorCount() : host.monitorCount;
    out() << "simulated host: " << host.deviceId << " (" << host.customerCode << ", " << monitors
          << (monitors == 1 ? " monitor)" : " monitors)") << Qt::endl;
  }
  if (options.misbehaviour != Misbehaviour::none)
    out() << "hosts misbehave: " << misbehaviourName(options.misbehaviour) << Qt::endl;
  out()
      << "admin (loopback, no Origin header, Host 127.0.0.1 or localhost, POST with "
         "Content-Type: application/json): GET /admin/state, "
         "POST /admin/sessions/CODE/end|revoke|forget, POST /admin/hosts, DELETE /admin/hosts/ID, "
         "POST /admin/hosts/ID/clipboard {\"text\"}, POST /admin/hosts/ID/send-file {\"path\"}, "
         "POST /admin/hubs/presence|session|relay/cut, POST /admin/upgrades/refuse {\"seconds\"}"
      << Qt::endl;
  out() << "send-file folder: " << server.sendFolder() << Qt::endl;
  // Runs until quit(), which the signal notifier calls. Then server, display and app are destroyed
  // in that order, the reverse of their declaration.
  return QCoreApplication::exec();
}
