#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace launcher {

// The words of an update run, shared by the window's run and the command-line tool so that
// a player sees the same messages in both.

inline const std::string checkingMessage = "Проверка обновлений…";
inline const std::string scanMessage = "Проверка файлов игры…";
inline const std::string downloadMessage = "Загрузка обновлений…";
inline const std::string cancelledMessage = "Загрузка приостановлена";
// An update run that failed on every one of several mirrors.
inline const std::string everyMirrorFailedMessage =
    "Ни одно зеркало сервера обновлений не работает. Проверьте подключение к интернету и "
    "попробуйте ещё раз.";

// The message of a finished run that brought updated files into the folder (0: none needed).
std::string readyMessage(int64_t updated);

// Where in an update run an error arose: a missing manifest means something else than a
// missing game file.
enum class ErrorStage { kManifest, kFiles };

// The message a player reads for an update run's error (run_errors.cpp): for each kind of
// failure that is told apart by identity, one short sentence with one next step; the
// project's own texts otherwise.
std::string humanError(const base::Error& err, ErrorStage stage = ErrorStage::kFiles);

}  // namespace launcher
