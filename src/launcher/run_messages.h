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

// The message of a finished run that brought updated files into the folder (0: none needed).
std::string readyMessage(int64_t updated);

// The message the page shows for an update run's error.
std::string humanError(const base::Error& err);

}  // namespace launcher
