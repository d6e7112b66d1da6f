// Incoming hub records at their worst: one megabyte of JSON shaped to cost a parser the most
// (an object of 100,000 keys, deep nesting, long arrays of small values). Target: every shape
// under 20 ms, linear in its size.
#include <QElapsedTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "signalr/hub_record_reader.h"

namespace {

std::string manyKeys(int keys) {
  std::string out = R"({"type":1,"target":"MonitorsAvailable","arguments":[{"count":1)";
  char key[32];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, ",\"k%06d\":0", i);
    out += key;
  }
  return out + "}]}";
}

std::string repeatedKeys(int keys) {
  std::string out = "{";
  for (int i = 0; i < keys; ++i) out += "\"k\":0,";
  out.back() = '}';
  return out;
}

std::string nested(size_t bytes) {
  // As deep as the reader allows, side by side until the size is reached.
  const std::string one = std::string(qv::kMaxHubRecordDepth - 1, '[') + std::string(qv::kMaxHubRecordDepth - 1, ']');
  std::string out = "[";
  while (out.size() < bytes) out += one + ",";
  out.back() = ']';
  return out;
}

std::string smallValues(size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) out += "0,";
  out.back() = ']';
  return out;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timing {
  double wallMs;
  double cpuMs;  // this thread's own time: what a busy machine does not add
};

Timing median(const std::string& text, int runs) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    const double cpuStart = threadCpuMs();
    timer.start();
    const qv::Json record = qv::parseHubRecord(text);
    wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    cpu.push_back(threadCpuMs() - cpuStart);
    if (record.is_null()) std::puts("?");
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::string text;
  };
  const Shape shapes[] = {
      {"object of 100,000 keys", manyKeys(100000)},
      {"object of one key repeated", repeatedKeys(170000)},
      {"nesting at the depth limit", nested(1 << 20)},
      {"array of single digits", smallValues(1 << 20)},
  };
  std::printf("%-30s %10s %12s %12s %8s\n", "hub record (parseHubRecord)", "bytes", "median ms", "cpu ms", "target");
  for (const Shape& s : shapes) {
    const Timing t = median(s.text, 15);
    std::printf("%-30s %10zu %12.2f %12.2f %8s\n", s.name, s.text.size(), t.wallMs, t.cpuMs,
                t.cpuMs < 20.0 ? "PASS" : "MISS");
  }
  return 0;
}
