// keygen, publish and sign: the update host's side.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/config.h"
#include "platform/console.h"
#include "platform/file.h"
#include "tools/args.h"
#include "tools/check_mirror.h"
#include "tools/clean.h"
#include "tools/commands.h"
#include "tools/host_layout.h"
#include "tools/output.h"
#include "tools/publish.h"
#include "tools/signing.h"
#include "updater/manifest/manifest.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// A key that others can read is no secret any more; say so, but go on (the demo key in the
// source tree is readable on purpose).
void warnIfShared(const fs::path& key) {
#ifdef _WIN32
  // Windows keeps access in lists, not in the permission bits, which always read as shared.
  (void)key;
#else
  // The error_code overload reports a failed lookup instead of throwing. The check is only advice,
  // so on failure it is skipped and the command goes on.
  std::error_code ec;
  auto perms = fs::status(key, ec).permissions();
  if (ec) return;
  // One shared bit is enough: mode 0640 leaves the group's read bit and warns, mode 0600 leaves
  // nothing and stays quiet.
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    const std::string name = base::PathToUtf8(key);
    Eprintf("предупреждение: файл ключа %s доступен другим пользователям (chmod 600 %s)\n",
            name.c_str(), name.c_str());
  }
#endif
}

// The manifest's text with its `generated` set to t: the key as written when it is there
// (an exact match first, as the launcher reads it), every other key and value unchanged.
base::Result<std::string> withGenerated(const std::string& data, base::Time t) {
  auto doc = base::ParseJson(data);
  if (!doc.ok()) return doc.error();
  // A document that is just `null` becomes an empty object, so that the key can be set in it
  // below.
  if (doc->is_null()) *doc = base::Json::object();
  std::string key = "generated";
  // Without an exact match, the first key that differs only in ASCII case is taken over. A
  // manifest with "Generated" is thus updated in place and does not end up with two competing
  // keys; with neither spelling, the assignment below adds "generated".
  if (!doc->contains(key)) {
    for (const auto& [k, v] : doc->items()) {
      if (base::EqualFoldAscii(k, key)) {
        key = k;
        break;
      }
    }
  }
  (*doc)[key] = FormatRFC3339(t);
  // The document is encoded anew, so its bytes can differ from data even where no value changed.
  // Sign therefore has to parse, sign and write this result, not the text it read.
  return base::EncodeJson(*doc, 2) + "\n";
}

// The permission check runs only after a successful load, so a missing or unreadable key gives the
// load error alone, without a warning on top.
base::Result<SigningKey> loadKey(const std::string& path) {
  auto key = SigningKey::Load(base::PathFromUtf8(path));
  if (key.ok()) warnIfShared(base::PathFromUtf8(path));
  return key;
}

}  // namespace

// The public key is printed only once the private file has been written: a failure before that
// leaves standard output empty, so nobody builds a launcher for a key that was not kept. The
// explanation goes to standard error, which lets a script capture the key by itself.
int Keygen(const std::vector<std::string>& args) {
  auto a = Args::Parse(args, {{"out"}});
  if (!a.ok()) return UsageError("keygen", a.error().text());
  if (!a->positional().empty())
    return UsageError("keygen", "лишний аргумент " + a->positional()[0]);
  auto out = a->Required("out");
  if (!out.ok()) return UsageError("keygen", out.error().text());
  auto key = SigningKey::Generate();
  if (!key.ok()) return Failure(key.error().text());
  base::Error err = platform::WritePrivateFile(*out, base::EncodeBase64(key->Seed()) + "\n");
  // An existing file is told apart from other write errors. Replacing it would lose the key that
  // launchers already in use may be built to accept.
  if (base::Is(err, platform::ErrExists)) {
    return Failure(fmt::format("{} уже существует — ключ не перезаписан", *out));
  }
  if (!err.ok()) return Failure(err.text());
  // Only the public half goes to standard output: it is what the launcher is built with.
  Printf("%s\n", base::EncodeBase64(key->PublicKey()).c_str());
  Eprintf(
      "Закрытый ключ записан в %s (только для владельца). Публичный ключ выше: соберите "
      "лаунчер с -DASHFEN_MANIFEST_PUBLIC_KEY=<ключ>.\n",
      out->c_str());
  return exitOK;
}

// The order matters: load the key, read and check the manifest, choose its new time, rewrite it,
// check it again, sign, and only then write. Each failure before WriteSignedManifest returns with
// the manifest on disk as it was.
int Sign(const std::vector<std::string>& args) {
  auto a = Args::Parse(args, {{"key"}});
  if (!a.ok()) return UsageError("sign", a.error().text());
  auto keyPath = a->Required("key");
  if (!keyPath.ok()) return UsageError("sign", keyPath.error().text());
  if (a->positional().size() != 1) return UsageError("sign", "нужен ровно один файл манифеста");
  fs::path manifest = base::PathFromUtf8(a->positional()[0]);

  auto key = loadKey(*keyPath);
  if (!key.ok()) return Failure(key.error().text());
  // The launcher reads at most 64 MiB of a manifest.
  auto data = platform::ReadFile(manifest, 64 << 20);
  if (!data.ok()) return Failure(data.error().text());
  // A signature over a manifest the launcher refuses anyway would only hide the problem.
  auto parsed = updater::ParseManifest(*data, "", "");
  if (!parsed.ok()) {
    return Failure(fmt::format("{}: {}", base::PathToUtf8(manifest), parsed.error().text()));
  }
  // The signed manifest replaces the one signed before (most likely this file before it was
  // edited): its time moves forward, or launchers that accepted that one refuse it.
  bool clockBehind = false;
  // NextGenerated weighs the manifest's own time against this machine's clock and sets clockBehind
  // when the clock is the earlier of the two. The returned time, not the clock's, goes into the
  // file and the messages.
  const base::Time generated =
      NextGenerated(parsed->Generated, std::chrono::system_clock::now(), clockBehind);
  auto text = withGenerated(*data, generated);
  if (!text.ok()) return Failure(text.error().text());
  // What gets signed is the rewritten text, so that text must pass the parser too, not just the
  // one read from disk.
  if (auto again = updater::ParseManifest(*text, "", ""); !again.ok()) {
    return Failure(fmt::format("{}: {}", base::PathToUtf8(manifest), again.error().text()));
  }
  // The signature covers exactly these bytes. Any change to text after this point, even to its
  // whitespace, would make the pair disagree.
  auto sig = SignatureFile(*key, *text);
  if (!sig.ok()) return Failure(sig.error().text());
  // Appending keeps the manifest's own extension: "a.json" gives "a.json.sig", where
  // replace_extension would give "a.sig". This path is used only in the closing message;
  // WriteSignedManifest is handed the manifest's path.
  fs::path sigPath = manifest;
  sigPath += ".sig";
  if (clockBehind) {
    Eprintf("часы этой машины отстают от времени манифеста (%s): поставлено время %s\n",
            FormatRFC3339(parsed->Generated).c_str(), FormatRFC3339(generated).c_str());
  }
  if (auto err = WriteSignedManifest(manifest, *text, *sig, key->PublicKey()); !err.ok()) {
    return Failure(err.text());
  }
  Printf("Время манифеста: %s\n", FormatRFC3339(generated).c_str());
  Printf("Подпись записана в %s; публичный ключ %s\n", base::PathToUtf8(sigPath).c_str(),
         base::EncodeBase64(key->PublicKey()).c_str());
  return exitOK;
}

// Turns the command line into a PublishJob and leaves the work to RunPublish. Contradictions
// between options are refused first, as usage errors, before the key is read or the run starts.
int Publish(const std::vector<std::string>& args) {
  // An option with a first flag of false is a switch, read with Has; a second flag of true lets it
  // repeat, read with All; a bare name takes one value.
  auto a = Args::Parse(args, {{"client"},
                              {"host"},
                              {"name"},
                              {"key"},
                              {"files-root"},
                              {"build"},
                              {"delete", true, true},
                              {"once", true, true},
                              {"launcher"},
                              {"launcher-version"},
                              {"launcher-path"},
                              {"link", false},
                              {"unsigned", false},
                              {"no-maps", false}});
  if (!a.ok()) return UsageError("publish", a.error().text());
  if (!a->positional().empty()) {
    return UsageError("publish", "лишний аргумент " + a->positional()[0]);
  }
  PublishJob job;
  // Both required folders go through the same check and conversion. When both are missing, the
  // error names client, the first pair.
  for (auto [name, field] : {std::pair{"client", &job.Client}, std::pair{"host", &job.Host}}) {
    auto v = a->Required(name);
    if (!v.ok()) return UsageError("publish", v.error().text());
    *field = base::PathFromUtf8(*v);
  }
  auto name = a->Required("name");
  if (!name.ok()) return UsageError("publish", name.error().text());
  job.Name = *name;
  // An absent --files-root or --build reaches the job as an empty string, so RunPublish cannot
  // tell it from one given empty.
  job.FilesRoot = a->Get("files-root").value_or("");
  job.Build = a->Get("build").value_or("");
  job.Delete = a->All("delete");
  job.Once = a->All("once");
  job.HardLink = a->Has("link");
  job.NoMaps = a->Has("no-maps");
  // Each Has counts as 0 or 1. With --launcher and --launcher-version alone the sum is 2 and the
  // command is refused; only none or all three pass.
  int launcherParts = a->Has("launcher") + a->Has("launcher-version") + a->Has("launcher-path");
  if (launcherParts != 0 && launcherParts != 3) {
    return UsageError("publish",
                      "--launcher, --launcher-version и --launcher-path задаются только вместе");
  }
  if (launcherParts == 3) {
    // The Get results are dereferenced unchecked because a sum of 3 means that all three options
    // are present.
    job.LauncherBuild = PublishJob::Launcher{base::PathFromUtf8(*a->Get("launcher")),
                                             *a->Get("launcher-version"), *a->Get("launcher-path")};
  }
  job.Unsigned = a->Has("unsigned");
  // Giving neither option is not refused here: the job then goes to RunPublish with no key and
  // Unsigned false.
  if (job.Unsigned && a->Has("key")) {
    return UsageError("publish", "--unsigned и --key вместе не задаются");
  }
  // The key is declared outside the branch below because job.Key points into it: it must live, and
  // stay where it is, until RunPublish has returned.
  std::optional<SigningKey> key;
  if (auto k = a->Get("key")) {
    auto loaded = loadKey(*k);
    if (!loaded.ok()) return Failure(loaded.error().text());
    key.emplace(std::move(*loaded));
    job.Key = &*key;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The watch is declared after cancel and so destroyed before it, which keeps the callback's
  // reference valid. The capture gives cancel a new name because a C++17 lambda cannot capture a
  // structured binding directly.
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });
  auto report = RunPublish(ctx, job);
  if (!report.ok()) {
    // Once the context is cancelled, whatever error came back counts as an interruption and gets
    // its own exit code. A run that still finished is reported as a success, even if the interrupt
    // arrived late.
    if (!ctx.Err().ok()) {
      Eprintf("публикация прервана; манифест не изменён\n");
      return exitInterrupt;
    }
    return Failure(report.error().text());
  }
  // Notes go to standard error, so standard output holds just the summary.
  for (const auto& note : report->Notes) Eprintf("%s\n", note.c_str());
  Printf("%s: файлов %lld (%s); размещено %lld, уже были на хостинге %lld\n", job.Name.c_str(),
         static_cast<long long>(report->Files), formatBytes(report->Bytes).c_str(),
         static_cast<long long>(report->Placed), static_cast<long long>(report->Reused));
  if (report->Maps + report->MapsReused > 0) {
    Printf("карты блоков: записано %lld, уже были %lld\n", static_cast<long long>(report->Maps),
           static_cast<long long>(report->MapsReused));
  }
  if (key) {
    Printf("%s.sig: подписан ключом %s\n", job.Name.c_str(),
           base::EncodeBase64(key->PublicKey()).c_str());
  } else {
    Printf("без подписи: лаунчер с публичным ключом такой манифест не примет\n");
  }
  return exitOK;
}

// Checks the options, then hands RunClean the host, the grace period and one reading of the clock.
// With --dry-run the same report is printed, worded as what would be removed.
int Clean(const std::vector<std::string>& args) {
  auto a = Args::Parse(args, {{"host"}, {"grace"}, {"dry-run", false}});
  if (!a.ok()) return UsageError("clean", a.error().text());
  if (!a->positional().empty()) return UsageError("clean", "лишний аргумент " + a->positional()[0]);
  auto host = a->Required("host");
  if (!host.ok()) return UsageError("clean", host.error().text());
  // No default: how long a player's sync may take is the operator's to judge.
  if (!a->Has("grace")) return UsageError("clean", "не указан параметр --grace (часы)");
  auto hours = a->Number("grace");
  if (!hours.ok()) return UsageError("clean", hours.error().text());
  // The upper bound is 24 * 365 * 10 = 87600 hours, ten years. It also keeps the conversion to
  // seconds far inside int64_t.
  if (**hours < 0 || **hours > 24 * 365 * 10) {
    return UsageError("clean", "--grace: число часов от 0 до 87600");
  }
  CleanJob job;
  job.Host = base::PathFromUtf8(*host);
  // Hours may be fractional: 1.5 becomes 5400 seconds. What is left below a whole second is cut
  // off.
  job.Grace = std::chrono::seconds(static_cast<int64_t>(**hours * 3600));
  job.DryRun = a->Has("dry-run");
  job.Now = std::chrono::system_clock::now();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });
  auto report = RunClean(ctx, job);
  if (!report.ok()) {
    // An interrupted run ends with the exit code alone: no list is printed, and no message as in
    // Publish.
    if (!ctx.Err().ok()) return exitInterrupt;
    return Failure(report.error().text());
  }
  for (const auto& r : report->Removed) {
    Printf("%s %s\n", job.DryRun ? "удалится" : "удалено", r.c_str());
  }
  Printf("%s: %zu (%s); манифестов на хостинге %zu; ещё в сроке %lld\n",
         job.DryRun ? "удалилось бы" : "удалено", report->Removed.size(),
         formatBytes(report->Bytes).c_str(), report->Manifests.size(),
         static_cast<long long>(report->Waiting));
  return exitOK;
}

// Compares a mirror with what its manifests promise, through CheckMirror. Success is returned only
// when the check ran to its end and found no problems.
int CheckMirrorCommand(const std::vector<std::string>& args) {
  auto a =
      Args::Parse(args, {{"mirror"}, {"manifest", true, true}, {"public-key"}, {"full", false}});
  if (!a.ok()) return UsageError("check-mirror", a.error().text());
  if (!a->positional().empty()) {
    return UsageError("check-mirror", "лишний аргумент " + a->positional()[0]);
  }
  auto mirror = a->Required("mirror");
  if (!mirror.ok()) return UsageError("check-mirror", mirror.error().text());
  MirrorCheck check;
  check.Mirror = *mirror;
  check.Manifests = a->All("manifest");
  // Without --manifest the first edition's list is checked, as the launcher's own default. front()
  // needs editions() to hold at least one entry.
  if (check.Manifests.empty()) check.Manifests = launcher::editions().front().Manifests;
  check.PublicKey = a->Get("public-key").value_or(launcher::manifestPublicKey);
  check.Full = a->Has("full");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });
  net::Client client;
  auto report = CheckMirror(ctx, client, check);
  // An error here means the check could not be completed; problems found by a completed check
  // arrive in the report instead and are handled below.
  if (!report.ok()) {
    if (!ctx.Err().ok()) return exitInterrupt;
    return Failure(report.error().text());
  }
  // All problems go into one failure text, a line each, so the operator sees the whole list in one
  // run.
  if (!report->Problems.empty()) {
    std::string text =
        fmt::format("на зеркале {} найдены ошибки ({}):", check.Mirror, report->Problems.size());
    for (const auto& p : report->Problems) text += "\n  " + p;
    return Failure(text);
  }
  Printf("зеркало %s в порядке: манифестов %zu, файлов %lld (%s), карт блоков %lld%s\n",
         check.Mirror.c_str(), check.Manifests.size(), static_cast<long long>(report->Files),
         formatBytes(report->Bytes).c_str(), static_cast<long long>(report->Maps),
         check.Full ? "; содержимое проверено целиком" : "");
  return exitOK;
}

}  // namespace tools
