// ashfen: the launcher's update path from a terminal, and the update host's publishing side.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/output.h"

namespace tools {

namespace {

// Help text by command name. The keys must cover each name listed in Usage, which dereferences its
// lookups unchecked, and should match the command table in main. The transparent comparator lets
// find take a plain C string without building a std::string.
const std::map<std::string, std::string, std::less<>> usages = {
    {"sync",
     "ashfen sync --game-dir DIR [--full] [--json] [выбор]\n"
     "  приводит папку игры к опубликованным манифестам, как лаунчер\n"},
    {"pending",
     "ashfen pending --game-dir DIR [--json] [выбор]\n"
     "  сколько файлов и байт sync загрузил бы; новее ли опубликованный лаунчер\n"},
    {"keygen",
     "ashfen keygen --out FILE\n"
     "  новый закрытый ключ Ed25519 в FILE (0600); публичный ключ печатается\n"},
    {"publish",
     "ashfen publish --client DIR --host DIR --name MANIFEST [--key FILE | --unsigned]\n"
     "               [--files-root PREFIX] [--build LABEL] [--delete PATH]... [--once PATH]...\n"
     "               [--launcher FILE --launcher-version V --launcher-path PATH] [--link]\n"
     "               [--no-maps]\n"
     "  публикует папку клиента в папку хостинга: содержимое в новую папку выпуска\n"
     "  HOST/PREFIX/rДАТА-ВРЕМЯ-N/ (PREFIX: files/; неизменённые файлы — жёсткие ссылки\n"
     "  на прежний выпуск), карты блоков больших файлов под HOST/blockmaps/ (--no-maps:\n"
     "  без них), затем манифест HOST/MANIFEST и с --key подпись HOST/MANIFEST.sig;\n"
     "  --link: ссылки на файлы клиента вместо копий; без --key поверх подписанного\n"
     "  манифеста только с --unsigned (старая подпись остаётся)\n"},
    {"sign",
     "ashfen sign --key FILE MANIFEST\n"
     "  ставит манифесту время позже прежнего и пишет MANIFEST.sig — подпись Ed25519\n"},
    {"clean",
     "ashfen clean --host DIR --grace HOURS [--dry-run]\n"
     "  удаляет с хостинга папки выпусков, файлы и карты блоков, которых не называет ни\n"
     "  один манифест уже не меньше HOURS часов; --dry-run: только показывает их\n"},
    {"check-mirror",
     "ashfen check-mirror --mirror URL [--manifest NAME]... [--public-key B64] [--full]\n"
     "  проверяет зеркало после копирования папки хостинга: подписи манифестов, каждый\n"
     "  файл и его размер, карты блоков; --full: скачивает и сверяет всё содержимое\n"},
    {"news",
     "ashfen news [--url URL] [--limit N] [--excerpt N] [--json]\n"
     "  новости с сайта так, как их видит лаунчер\n"},
};

// Kept apart because sync and pending share these options; the full usage prints them once, after
// all commands.
const char* selectionUsage =
    "выбор: --mirror URL (можно несколько) --manifest NAME (можно несколько)\n"
    "       --public-key B64 (пустой: без проверки подписи) --connections N\n"
    "       --chunk-size BYTES --retries N --stall-timeout SECONDS --limit-mb X\n"
    "       --ca-file PEM (центры сертификации для https вместо системных)\n";

}  // namespace

// An unknown name falls through to the text of the whole tool, just like an empty one, so callers
// need not check the name first.
std::string Usage(const std::string& command) {
  auto it = usages.find(command);
  if (it != usages.end()) {
    std::string text = "использование: " + it->second;
    if (command == "sync" || command == "pending") text += selectionUsage;
    return text;
  }
  std::string text = "использование: ashfen КОМАНДА [параметры]\n\n";
  // The order is spelled out because the map would give it alphabetically, check-mirror first. A
  // new command has to be added here as well as to both maps, or the full usage leaves it out.
  for (const char* c :
       {"sync", "pending", "keygen", "publish", "sign", "clean", "check-mirror", "news"}) {
    text += usages.find(c)->second;
  }
  text += std::string("\n") + selectionUsage +
          "\nКоды выхода: 0 успех, 1 ошибка, 2 неверные параметры, 130 прервано.\n";
  return text;
}

// Returns the status so that a command can end with a single return statement, as News does for
// each bad argument.
int UsageError(const std::string& command, const std::string& text) {
  Eprintf("ashfen %s: %s\n%s", command.c_str(), text.c_str(), Usage(command).c_str());
  return exitUsage;
}

int Failure(const std::string& text) {
  // Error texts can carry what a host sent (names, messages).
  Eprintf("%s\n", base::Printable(text, true).c_str());
  return exitFailure;
}

}  // namespace tools

// Settles help and usage errors before any command runs, then hands the remaining words to the
// chosen one. Requested help goes through Printf with a success status; help shown because of a
// mistake goes through Eprintf with the usage status.
int main(int argc, char** argv) {
  using namespace tools;
  std::vector<std::string> args = platform::Arguments(argc, argv);
  if (args.empty()) {
    Eprintf("%s", Usage("").c_str());
    return exitUsage;
  }
  std::string command = args[0];
  // From here args holds just the words after the command, the form the command functions take. It
  // also makes args[0] the topic in "ashfen help sync".
  args.erase(args.begin());
  if (command == "-h" || command == "--help" || command == "help") {
    Printf("%s", Usage(args.empty() ? "" : args[0]).c_str());
    return exitOK;
  }
  // Looks at the raw words before the command parses them, so "ashfen clean --host DIR --help"
  // prints help and removes nothing. A help word counts even where an option would expect its
  // value, and after an unknown command it prints the full usage with a success status.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      Printf("%s", Usage(command).c_str());
      return exitOK;
    }
    // Words after "--" belong to the command: "ashfen clean -- --help" reaches Clean with both
    // words intact.
    if (a == "--") break;
  }
  static const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"sync", Sync},     {"pending", Pending},
      {"keygen", Keygen}, {"publish", Publish},
      {"sign", Sign},     {"clean", Clean},
      {"news", News},     {"check-mirror", CheckMirrorCommand},
  };
  auto it = commands.find(command);
  if (it == commands.end()) {
    Eprintf("ashfen: неизвестная команда %s\n%s", command.c_str(), Usage("").c_str());
    return exitUsage;
  }
  // The command's return value becomes the exit status of the process, so commands must return the
  // documented codes.
  return it->second(args);
}
