/*
 * Formats messages, sizes, times and update progress, and writes them for a terminal, a log or a
 * program reading JSON. The public methods of Reporter take mu_ and then call the Locked helpers,
 * which expect it held; std::mutex is not recursive, so a helper must not lock again. A progress
 * bar stays on its line without a newline, so in terminal mode each text line clears it first. The
 * plain line and the bar share percentOf and figures, so their numbers agree.
 */
#include "tools/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/console.h"

namespace tools {

namespace {

// Formats twice: once to measure, once to write. The first pass uses a copy because vsnprintf uses
// up the va_list it is given.
void vprint(std::FILE* stream, const char* format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  // Zero means empty text and a negative count a formatting error; neither writes anything.
  if (n <= 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  // vsnprintf also stores a terminating zero, which the length n leaves out. For "%d" with 42, n
  // is 2, the buffer 3 bytes, and the text is cut back to 2.
  text.resize(static_cast<size_t>(n));
  platform::WriteText(stream, text);
}

}  // namespace

void Printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vprint(stdout, format, args);
  va_end(args);
}

void Eprintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vprint(stderr, format, args);
  va_end(args);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string phaseName(updater::Phase phase) {
  switch (phase) {
    case updater::Phase::kScan: return "проверка";
    case updater::Phase::kDownload: return "загрузка";
    case updater::Phase::kDone: return "готово";
  }
  // The switch has no default, so a compiler can point out a phase added without a name.
  return "";
}

int percentOf(const updater::Progress& p) {
  // With no bytes to count, the phase alone decides, which also avoids dividing by zero.
  if (p.Total <= 0) return p.Phase == updater::Phase::kDone ? 100 : 0;
  // Division rounds down: 999 of 1000 gives 99, so 100 appears only when Done reaches Total. The
  // clamp covers a Done beyond Total.
  return static_cast<int>(std::clamp<int64_t>(p.Done * 100 / p.Total, 0, 100));
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx; counting the others counts code points. "Б" has
  // two bytes and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offsets at which the code points of s begin.
std::vector<size_t> starts(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  return at;
}

// The first `keep` code points of s.
std::string headCodePoints(std::string_view s, size_t keep) {
  auto at = starts(s);
  // at[keep] is where the first dropped code point begins. For "абв" and keep 2 the offsets are 0,
  // 2, 4, and the cut falls at 4.
  return std::string(keep < at.size() ? s.substr(0, at[keep]) : s);
}

// The last `keep` code points of s.
std::string tailCodePoints(std::string_view s, size_t keep) {
  auto at = starts(s);
  // keep must be at least 1 for a text that is not empty, or the index would be one past the end;
  // progressBar passes 3 or more.
  return std::string(keep < at.size() ? s.substr(at[at.size() - keep]) : s);
}

// "25.0/43.8 МиБ": both counts in the unit of the total.
std::string bytesPair(int64_t done, int64_t total) {
  std::string t = formatBytes(total);
  // The unit is read back from the formatted total, so formatBytes must keep a blank before it and
  // these spellings. 512 KiB of 2 MiB gives "0.5/2.0 МиБ".
  auto blank = t.rfind(' ');
  std::string unit = t.substr(blank + 1);
  double scale = unit == "Б"     ? 1
                 : unit == "КиБ" ? 1024.0
                 : unit == "МиБ" ? 1048576.0
                                 : 1073741824.0;
  if (unit == "Б") return fmt::format("{}/{}", std::max<int64_t>(done, 0), t);
  // Must match the decimals formatBytes uses for the same unit.
  int digits = unit == "ГиБ" ? 2 : 1;
  return fmt::format("{:.{}f}/{}", static_cast<double>(std::max<int64_t>(done, 0)) / scale, digits,
                     t);
}

// The figures after the percent: bytes, files, speed and time left, joined by sep.
std::string figures(const updater::Progress& p, std::string_view sep) {
  std::string s = bytesPair(p.Done, p.Total);
  if (p.Phase == updater::Phase::kDownload || p.Phase == updater::Phase::kDone) {
    s += fmt::format("{}файлы {}/{}", sep, p.FilesDone, p.FilesTotal);
  }
  if (p.Speed > 0) s += fmt::format("{}{}/с", sep, formatBytes(static_cast<int64_t>(p.Speed)));
  // A negative ETA means there is no estimate.
  if (p.Phase == updater::Phase::kDownload && p.ETA >= 0)
    s += fmt::format("{}ещё {}", sep, formatDuration(p.ETA));
  return s;
}

}  // namespace

std::string formatBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return fmt::format("{} Б", n);
  double x = static_cast<double>(n);
  // The unit is chosen before rounding, so 1048575 bytes read "1024.0 КиБ".
  if (n < 1024 * 1024) return fmt::format("{:.1f} КиБ", x / 1024);
  if (n < int64_t{1024} * 1024 * 1024) return fmt::format("{:.1f} МиБ", x / (1024 * 1024));
  return fmt::format("{:.2f} ГиБ", x / (1024.0 * 1024 * 1024));
}

std::string formatDuration(double seconds) {
  // The negated comparison also catches NaN, for which every ordering test is false.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "";
  // Rounded up, so 0.2 seconds left shows as 0:01 and not as 0:00.
  auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string progressText(const updater::Progress& p) {
  std::string s = fmt::format("{} {}%: {}", phaseName(p.Phase), percentOf(p), figures(p, ", "));
  if (!p.File.empty()) s += ", " + base::Printable(p.File);
  return s;
}

std::string progressBar(const updater::Progress& p, int width) {
  constexpr int barCells = 12;
  int pct = percentOf(p);
  // Rounds down: 50% fills 6 cells, 99% fills 11, and only 100% fills all 12.
  int filled = pct * barCells / 100;
  std::string bar;
  for (int i = 0; i < barCells; ++i) bar += i < filled ? "█" : "░";
  std::string head = fmt::format("{} {:3}% {}  {}", phaseName(p.Phase), pct, bar, figures(p, "  "));
  size_t used = codePoints(head);
  // The width can be zero or negative for a tiny columns_; cast to size_t unchecked, a negative
  // one would become huge.
  auto w = static_cast<size_t>(std::max(width, 1));
  if (used >= w) return headCodePoints(head, w);
  // A name needs two blanks and at least four columns; with less room it is left out.
  if (p.File.empty() || w - used < 6) return head;
  size_t room = w - used - 2;  // two blanks before the name
  std::string file = base::Printable(p.File);
  // With width 80 and a head of 60, room is 18: a name of 25 code points becomes "…" and its last
  // 17.
  if (codePoints(file) > room) file = "…" + tailCodePoints(file, room - 1);
  return head + "  " + file;
}

Reporter::Reporter(Mode mode, std::FILE* out, int columns)
    : mode_(mode), out_(out), columns_(columns) {}

void Reporter::writeLocked(std::string_view text) { platform::WriteText(out_, text); }

void Reporter::clearBarLocked() {
  if (!barShown_) return;
  // Returns to the start of the line and erases to its end. barShown_ is set only in terminal
  // mode, so logs and JSON never get these codes.
  writeLocked("\r\x1b[K");
  barShown_ = false;
}

void Reporter::State(std::string_view state, std::string_view message) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kJson) {
    base::Json j = base::Json::object();
    j["event"] = "state";
    j["state"] = state;
    j["message"] = message;
    writeLocked(base::EncodeJson(j) + "\n");
    return;
  }
  clearBarLocked();
  writeLocked(base::Printable(message, true) + "\n");
}

void Reporter::Progress(const updater::Progress& p) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kJson) {
    base::Json j = base::Json::object();
    j["event"] = "progress";
    base::Json fields = updater::toJson(p);
    for (auto& [k, v] : fields.items()) j[k] = v;
    // JSON mode has no time limit: each report becomes a line.
    writeLocked(base::EncodeJson(j) + "\n");
    return;
  }
  auto now = Clock::now();
  // lastPhase_ starts empty and so differs from any phase, which lets the first report through at
  // once.
  bool newPhase = p.Phase != lastPhase_;
  lastPhase_ = p.Phase;
  if (mode_ == Mode::kPlain) {
    // A log gets the start of each phase and then a line a second; the final state line
    // tells how it ended.
    if (p.Phase == updater::Phase::kDone ||
        (!newPhase && now - lastDraw_ < std::chrono::seconds(1)))
      return;
    // Set only when a line is written, so skipped reports do not push the next one back.
    lastDraw_ = now;
    writeLocked(progressText(p) + "\n");
    return;
  }
  if (p.Phase == updater::Phase::kDone) {
    clearBarLocked();
    return;
  }
  // Within a phase the bar is redrawn at most five times a second; a new phase is drawn at once.
  if (!newPhase && now - lastDraw_ < std::chrono::milliseconds(200)) return;
  lastDraw_ = now;
  // One column less than the terminal, so the cursor never wraps to a new line.
  writeLocked("\r" + progressBar(p, columns_ - 1) + "\x1b[K");
  barShown_ = true;
}

void Reporter::ClearBar() {
  std::lock_guard lock(mu_);
  clearBarLocked();
}

void Reporter::Note(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string line = base::Printable(text, true);
  if (mode_ == Mode::kJson) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  // Otherwise the note would start on the bar's line. A later Progress call draws the bar again.
  clearBarLocked();
  writeLocked(line + "\n");
}

}  // namespace tools
