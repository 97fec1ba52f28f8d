#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/file_watch.h"
#include "base/text.h"

namespace base {
namespace {

struct LogSink {
  std::mutex mu;  // guards file and every write, so lines never interleave
  std::unique_ptr<std::ofstream> file;
};

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void SetupLog(const std::filesystem::path& path) {
  std::error_code ec;
  // The log's own folder, a short one in the configuration folder: the file layer with long
  // paths sits above this module.
  std::filesystem::create_directories(path.parent_path(), ec);
  NoteNamesChanged();
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > logRotateSize) {
    std::filesystem::path old = path;
    old += ".1";
    std::filesystem::rename(path, old, ec);
  }
  auto f = std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary);
  if (!*f) f.reset();
  std::lock_guard lock(Sink().mu);
  Sink().file = std::move(f);
}

void ResetLog() {
  std::lock_guard lock(Sink().mu);
  Sink().file.reset();
}

void LogLine(std::string_view message) {
  std::string line;
  {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::lock_guard lock(Sink().mu);  // std::localtime shares one buffer
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
    // Messages carry what hosts and sites sent; the log also goes to a terminal.
    line = fmt::format("{} {}", stamp, Printable(message, true));
    if (line.empty() || line.back() != '\n') line += '\n';
    if (Sink().file) {
      Sink().file->write(line.data(), static_cast<std::streamsize>(line.size()));
      // Flushed line by line, so what was logged before a crash has already left the process's
      // buffer.
      Sink().file->flush();
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace base
