// The direct path's receiving end on loopback: QUdpSocket::readDatagram's raw rate for 1,211-byte
// datagrams, then the frame channel's rate for the same datagrams as fragments of 1080p JPEG-sized
// frames (1,200-byte payloads), at full speed and paced at 0.8 of the raw rate, where no whole
// frame may be lost. A plain sender thread feeds both. Beside the wall-clock rates it prints the
// receiving thread's own CPU time per datagram, which the machine's other load does not skew:
// its inverse is the rate the receiver could take with a core of its own.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include <arpa/inet.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "p2p/udp_frame_channel.h"

using namespace qv;

namespace {

constexpr int kPayload = 1200;
constexpr int kFrameBytes = 300'000;  // a 1080p desktop as one JPEG at quality 80
constexpr int kFragments = (kFrameBytes + kPayload - 1) / kPayload;

// A UDP socket on 127.0.0.1, bound at once so that its port can be told to the channel as the
// host's candidate (the channel hears nobody else).
int boundSender() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return fd;
}

quint16 localPort(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

// Sends the datagrams from fd to 127.0.0.1:port, `perSecond` of them a second (0: as fast as it
// can), and closes fd.
void send(int fd, quint16 port, const std::vector<QByteArray>& datagrams, double perSecond, std::atomic<bool>* done) {
  int buffer = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (perSecond > 0 && i % 64 == 0) {
      const auto due = start + std::chrono::duration<double>(static_cast<double>(i) / perSecond);
      std::this_thread::sleep_until(due);
    }
    const QByteArray& d = datagrams[i];
    while (sendto(fd, d.constData(), static_cast<size_t>(d.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      std::this_thread::yield();  // the send buffer is full: the receiver is behind
    }
  }
  close(fd);
  done->store(true);
}

qint64 threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Runs the event loop, sleeping between events, until the sender is done and nothing more
// arrives for 200 ms; returns the receiving thread's CPU time.
qint64 runUntilQuiet(const std::atomic<bool>& done, const std::function<int64_t()>& progress) {
  QTimer tick;
  tick.start(20);
  int64_t last = -1;
  QElapsedTimer quiet;
  quiet.start();
  const qint64 cpuStart = threadCpuNs();
  while (true) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const int64_t now = progress();
    if (now != last) {
      last = now;
      quiet.restart();
    }
    if (done.load() && quiet.elapsed() > 200) break;
  }
  return threadCpuNs() - cpuStart;
}

struct Raw {
  double perSecond = 0;
  int64_t received = 0;
  double cpuUsPerDatagram = 0;
};

Raw rawRate(const std::vector<QByteArray>& datagrams) {
  QUdpSocket socket;
  socket.bind(QHostAddress::LocalHost, 0);
  socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
  int64_t received = 0;
  QElapsedTimer clock;
  qint64 firstAt = -1, lastAt = 0;
  QByteArray buffer(2048, Qt::Uninitialized);
  QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
    while (socket.hasPendingDatagrams()) {
      QHostAddress from;
      quint16 port = 0;
      if (socket.readDatagram(buffer.data(), buffer.size(), &from, &port) > 0) {
        if (firstAt < 0) firstAt = clock.nsecsElapsed();
        lastAt = clock.nsecsElapsed();
        ++received;
      }
    }
  });
  std::atomic<bool> done{false};
  clock.start();
  std::thread sender(send, boundSender(), socket.localPort(), std::cref(datagrams), 0.0, &done);
  const qint64 cpu = runUntilQuiet(done, [&] { return received; });
  sender.join();
  return {received / ((lastAt - firstAt) / 1e9), received, cpu / 1e3 / static_cast<double>(received)};
}

struct Channel {
  double datagramsPerSecond = 0;
  double framesPerSecond = 0;
  int64_t delivered = 0;
  int64_t lost = 0;
  int64_t datagrams = 0;
  double cpuUsPerDatagram = 0;
};

Channel channelRate(const std::vector<QByteArray>& datagrams, double perSecond) {
  auto channel = UdpFrameChannel::bind();
  const int fd = boundSender();
  channel->punch({NetEndpoint(QStringLiteral("127.0.0.1"), localPort(fd))});
  int64_t delivered = 0;
  QElapsedTimer clock;
  qint64 firstAt = -1, lastAt = 0;
  channel->onFrame = [&](QByteArray frame) {
    if (frame.size() == kFrameBytes) ++delivered;
    lastAt = clock.nsecsElapsed();
  };
  // The first datagram starts the clock.
  QObject::connect(channel.get(), &UdpFrameChannel::peerHeard, [&] { firstAt = clock.nsecsElapsed(); });
  std::atomic<bool> done{false};
  clock.start();
  std::thread sender(send, fd, channel->localPort(), std::cref(datagrams), perSecond, &done);
  const qint64 cpu = runUntilQuiet(done, [&] { return channel->datagramsReceived(); });
  sender.join();
  const double seconds = (lastAt - firstAt) / 1e9;
  return {channel->datagramsReceived() / seconds, delivered / seconds, delivered, channel->framesLost(),
          channel->datagramsReceived(), cpu / 1e3 / static_cast<double>(channel->datagramsReceived())};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int frames = 800;
  QByteArray payload(kPayload, Qt::Uninitialized);
  for (int i = 0; i < kPayload; ++i) payload[i] = static_cast<char>(i * 31);
  std::vector<QByteArray> fragments;
  fragments.reserve(static_cast<size_t>(frames) * kFragments);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kFragments; ++i) {
      const int size = i == kFragments - 1 ? kFrameBytes - i * kPayload : kPayload;
      fragments.push_back(UdpFrameChannel::fragment(static_cast<quint32>(f + 1), static_cast<quint16>(i),
                                                    kFragments, QByteArrayView(payload).first(size)));
    }
  }
  std::vector<QByteArray> raw(fragments.size(), QByteArray(UdpFrameChannel::kHeaderSize + kPayload, 'r'));

  const Raw base = rawRate(raw);
  const Channel full = channelRate(fragments, 0);
  const Channel paced = channelRate(fragments, 0.8 * base.perSecond);

  std::printf("%-52s %12s %10s %8s %14s\n", "case", "datagrams/s", "frames/s", "lost", "receiver us/dg");
  std::printf("%-52s %12.0f %10s %8lld %14.2f\n", "QUdpSocket::readDatagram, raw (1211-byte datagrams)",
              base.perSecond, "-", static_cast<long long>(raw.size()) - static_cast<long long>(base.received),
              base.cpuUsPerDatagram);
  std::printf("%-52s %12.0f %10.1f %8lld %14.2f\n", "frame channel, full speed (300 KB frames)",
              full.datagramsPerSecond, full.framesPerSecond, static_cast<long long>(frames - full.delivered),
              full.cpuUsPerDatagram);
  std::printf("%-52s %12.0f %10.1f %8lld %14.2f\n", "frame channel, paced at 0.8 of raw", paced.datagramsPerSecond,
              paced.framesPerSecond, static_cast<long long>(frames - paced.delivered), paced.cpuUsPerDatagram);
  // Lost is counted in datagrams for the raw socket and in whole frames for the channel.
  const double capacity = base.cpuUsPerDatagram / full.cpuUsPerDatagram;
  std::printf("channel / raw, datagrams per receiving CPU second: %.2f (target >= 0.80) %s\n", capacity,
              capacity >= 0.8 ? "PASS" : "MISS");
  std::printf("channel / raw, wall clock at full speed: %.2f (the sender and the machine's load set it)\n",
              full.datagramsPerSecond / base.perSecond);
  std::printf("whole frames lost when paced at 0.8 of raw: %lld (target 0) %s\n",
              static_cast<long long>(frames - paced.delivered), frames == paced.delivered ? "PASS" : "MISS");
  return 0;
}
