// Writes the codec test fixtures as seed files: fuzz_seeds <corpus root>.
#include <QDir>
#include <QFile>

#include <cstdio>

#include "fixtures.h"

namespace {
// Creates the target's folder first, since opening a file doesn't make missing folders. A seed
// whose file can't be opened is skipped and the rest are still written; an existing file of the
// same name is replaced.
void write(const QString& root, const char* target, const std::vector<qv::fixtures::Named>& seeds) {
  const QString dir = root + "/" + target;
  QDir().mkpath(dir);
  for (const auto& seed : seeds) {
    QFile f(dir + "/seed_" + QString::fromStdString(seed.name));
    if (f.open(QIODevice::WriteOnly)) f.write(seed.bytes);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus root>\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  // Each name becomes a folder under the corpus root, which keeps the seeds of one format apart
  // from another's.
  write(root, "frame_codec", qv::fixtures::frameSeeds());
  write(root, "file_transfer_codec", qv::fixtures::fileMessageSeeds());
  write(root, "clipboard_codec", qv::fixtures::clipboardSeeds());
  write(root, "stun_response", qv::fixtures::stunSeeds());
  write(root, "json_records", qv::fixtures::jsonSeeds());
  return 0;
}
