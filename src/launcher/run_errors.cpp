// The player's words for an update run's errors. Each kind of failure that the transport, the
// file system or the updater tells apart (by identity, never by its wording) gets one short
// sentence that says what happened and what to do next; the error's own text, often the
// system's English, goes to the log instead.

#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "launcher/run_messages.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "updater/manifest/manifest.h"
#include "updater/transfer/downloader.h"
#include "updater/updater.h"

namespace launcher {

namespace {

struct Kind {
  const base::Error* err;
  std::string_view message;
};

// Checked in this order: a narrower kind (a name not found is also an unreachable host)
// comes before the wider one.
const Kind kinds[] = {
    {&base::ErrNoSpace, "Недостаточно места на диске. Освободите место и попробуйте ещё раз."},
    {&base::ErrFileInUse, "Файл игры занят другой программой. Закройте игру и попробуйте ещё раз."},
    {&base::ErrPermission, "Нет прав на запись в папку игры. Выберите в настройках другую папку."},
    {&net::ErrNoSuchHost,
     "Сервер обновлений не найден. Проверьте подключение к интернету и попробуйте ещё раз."},
    {&net::ErrConnectTimedOut,
     "Сервер обновлений не отвечает. Проверьте подключение к интернету и попробуйте ещё раз."},
    {&net::ErrTimedOut,
     "Сервер обновлений не отвечает. Проверьте подключение к интернету и попробуйте ещё раз."},
    {&net::ErrRefused,
     "Сервер обновлений не принимает подключения. Попробуйте ещё раз через несколько минут."},
    {&net::ErrUnreachable,
     "Нет связи с сервером обновлений. Проверьте интернет и попробуйте ещё раз."},
    {&net::ErrConnectionLost, "Связь с сервером обновлений прервалась. Попробуйте ещё раз."},
    {&net::ErrCertificate,
     "Сертификат сервера обновлений не прошёл проверку. Проверьте дату и время на компьютере."},
    {&net::ErrTLS,
     "Не удалось установить защищённое соединение с сервером обновлений. Проверьте, не мешает "
     "ли антивирус или прокси."},
    {&net::ErrForbidden, "Сервер обновлений отказал в доступе. Напишите в поддержку проекта."},
    {&net::ErrServerFault, "Сервер обновлений временно не работает. Попробуйте ещё раз позже."},
    {&updater::ErrSignature,
     "Список файлов игры не прошёл проверку подписи. Попробуйте ещё раз позже."},
    {&updater::ErrOutdatedManifest,
     "Сервер обновлений раздаёт устаревший список файлов. Попробуйте ещё раз позже."},
};

}  // namespace

std::string humanError(const base::Error& err, ErrorStage stage) {
  // The space check's own text already names both figures; it only wants a capital and
  // the next step.
  if (base::Is(err, updater::ErrNoSpace)) {
    constexpr std::string_view lower = "недостаточно", upper = "Недостаточно";
    const std::string& t = err.text();
    std::string text = base::HasPrefix(t, lower) ? std::string(upper) + t.substr(lower.size()) : t;
    return text + ". Освободите место и попробуйте ещё раз.";
  }
  // A missing manifest means the host is being updated or misconfigured; a missing game
  // file, a host that lags behind its manifest.
  if (base::Is(err, net::ErrNotFound)) {
    return stage == ErrorStage::kManifest
               ? "На сервере обновлений нет списка файлов игры. Попробуйте ещё раз позже."
               : "На сервере обновлений нет нужного файла игры. Попробуйте ещё раз позже.";
  }
  for (const Kind& k : kinds) {
    if (base::Is(err, *k.err)) return std::string(k.message);
  }
  // Errors of no known kind are the project's own, already in Russian.
  return err.text();
}

}  // namespace launcher
