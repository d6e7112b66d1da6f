// Incoming hub records at their worst: one megabyte of JSON shaped to cost a parser the most
// (an object of 100,000 keys, deep nesting, long arrays of small values). Target: every shape
// under 20 ms, linear in its size.
#include <QElapsedTimer>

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

double medianMs(const std::string& text, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    timer.start();
    const qv::Json record = qv::parseHubRecord(text);
    times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    if (record.is_null()) std::puts("?");
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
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
  std::printf("%-30s %10s %12s\n", "hub record (parseHubRecord)", "bytes", "median ms");
  for (const Shape& s : shapes) {
    std::printf("%-30s %10zu %12.2f\n", s.name, s.text.size(), medianMs(s.text, 9));
  }
  return 0;
}
