#include "tools/publish.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/base64.h"
#include "base/file_watch.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tools/host_layout.h"
#include "tools/pe_version.h"
#include "updater/delta/block_map.h"
#include "updater/hash_cache.h"
#include "updater/manifest/versions.h"
#include "updater/sha256.h"
#include "updater/windows_names.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// A path below the client as a manifest writes it: UTF-8 with "/" between the parts.
std::string genericUtf8(const fs::path& rel) {
  std::u8string u = rel.generic_u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Kinds of host and client paths, through the platform layer (long paths on Windows).
bool isFolder(const fs::path& p) {
  auto st = platform::Stat(p);
  return st.ok() && st->isDir;
}
bool isFile(const fs::path& p) {
  auto st = platform::Stat(p);
  return st.ok() && st->isRegular;
}

// The folder the launcher keeps its state in; a client copied from an installed game has one,
// and publishing it would hand every player the publisher's caches.
constexpr std::string_view stateFolder = ".launcher";

struct clientFile {
  std::string rel;  // manifest path: UTF-8, "/" separated
  fs::path full;
  int64_t size = 0;
  std::string sha256;
  bool once = false;
  std::string map;  // the encoded block map; empty for a small file
};

// Every file of the client with its manifest path, or every problem found on the way (so
// the operator can fix them all at once).
struct listing {
  std::vector<clientFile> files;
  std::vector<std::string> problems;
  bool skippedState = false;
};

// Walks dir (rel below the client, empty for the client itself) into out. False when a
// folder could not be listed: the walk then stops, since a listing cut short must never pass
// for the whole client (players would delete the rest). Through the platform layer, which
// takes long paths on Windows too.
bool walkClient(const fs::path& client, const fs::path& dir, listing& out) {
  auto entries = platform::ListFolder(dir);
  if (!entries.ok()) {
    if (dir == client) {
      out.problems.push_back(entries.error().text());
    } else {
      out.problems.push_back(fmt::format(
          "папку клиента не удалось прочитать целиком (после {}): {}",
          base::Quote(genericUtf8(dir.lexically_relative(client))), entries.error().text()));
    }
    return false;
  }
  for (const auto& e : *entries) {
    const fs::path full = dir / e.name;
    std::string rel = genericUtf8(full.lexically_relative(client));
    if (dir == client && rel == stateFolder && e.isDir && !e.isLink) {
      out.skippedState = true;
      continue;
    }
    if (!base::ValidUtf8(rel)) {
      out.problems.push_back(fmt::format("имя файла не в UTF-8: {}", base::Quote(rel)));
      continue;
    }
    // A link counts as what it points at; a link to a folder is refused.
    auto info = platform::Stat(full);
    if (e.isLink && info.ok() && info->isDir) {
      out.problems.push_back(
          fmt::format("{}: ссылка на папку — положите в клиент саму папку", base::Quote(rel)));
      continue;
    }
    if (e.isDir && !e.isLink) {
      if (!walkClient(client, full, out)) return false;
      continue;
    }
    if (!info.ok()) {
      out.problems.push_back(e.isLink ? fmt::format("{}: не обычный файл", base::Quote(rel))
                                      : info.error().text());
      continue;
    }
    if (!info->isRegular) {
      out.problems.push_back(fmt::format("{}: не обычный файл", base::Quote(rel)));
      continue;
    }
    out.files.push_back({rel, full, info->size, "", false, ""});
  }
  return true;
}

listing listClient(const fs::path& client) {
  listing out;
  walkClient(client, client, out);
  return out;
}

// The hashing and placing workers: one per core, at most eight.
size_t publishWorkers() {
  return std::clamp<size_t>(static_cast<size_t>(platform::CpuCount()), 1, 8);
}

// Compares the version a Windows launcher build records in its resources with the version
// the manifest is to publish it under. A build published above its own version would be
// downloaded by every launcher on every start, so a disagreement stops the publish. Returns
// a note for the operator when the file's version can't be checked.
base::Result<std::string> checkLauncherVersion(const PublishJob::Launcher& lb) {
  const std::string file = base::PathToUtf8(lb.File);
  // A launcher executable is a few MiB; the limit only keeps a wrong file from filling memory.
  auto data = platform::ReadFile(lb.File, 1u << 30);
  if (!data.ok()) return data.error();
  auto version = WindowsExeVersion(*data);
  if (!version.ok()) {
    return fmt::format("версию лаунчера {} проверить не удалось: {}", file, version.error().text());
  }
  if (updater::CompareVersions(*version, lb.Version) != 0) {
    return base::Errorf(
        "--launcher: {} сообщает версию {}, а --launcher-version задаёт {}; публикация "
        "отменена, на хостинге ничего не изменено",
        file, *version, lb.Version);
  }
  return std::string();
}

// True where publish flushes each file it writes: without SyncFileSystem there is no one call
// that makes the release durable before the manifest that names it. (That is Windows, where
// a folder's entries are durable with the call that changes them.)
bool flushEach() { return !platform::kCanSyncFileSystem; }

// Copies from to to, hashing what it copies, and fails when that is not the expected hash
// (the file changed after it was hashed).
base::Error copyVerified(const base::Context& ctx, const fs::path& from, const fs::path& to,
                         std::string_view rel, const std::string& want) {
  auto in = platform::File::Open(from, platform::File::Mode::kRead);
  if (!in.ok()) return in.error();
  auto out = platform::File::Open(to, platform::File::Mode::kCreateTruncate);
  if (!out.ok()) return out.error();
  updater::Sha256 hash;
  std::string buf(1 << 20, '\0');
  int64_t off = 0;
  while (true) {
    if (!ctx.Err().ok()) return ctx.Err();
    auto n = in->ReadAt(buf.data(), static_cast<int64_t>(buf.size()), off);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(*n));
    hash.Update(chunk.data(), chunk.size());
    if (auto err = out->WriteAt(chunk, off); !err.ok()) return err;
    off += *n;
  }
  if (hash.HexDigest() != want) {
    return base::Errorf("{} изменился во время публикации — опубликуйте ещё раз", base::Quote(rel));
  }
  if (flushEach()) {
    if (auto err = out->SyncData(); !err.ok()) return err;
  }
  return out->Close();
}

// How a content came into the new release folder.
enum class placed { kCopied, kLinkedClient, kLinkedPrevious };

// True when path holds a file of size bytes hashing to sha256.
bool holds(const base::Context& ctx, const fs::path& path, int64_t size,
           const std::string& sha256) {
  auto have = platform::Stat(path);
  if (!have.ok() || have->size != size) return false;
  auto h = updater::HashFile(ctx, path, nullptr);
  return h.ok() && *h == sha256;
}

// Puts the content of a client file at dest in the new release folder, where nothing has
// been published yet, so it is written in place. previous, when not empty, is the same
// content in the release before: hard-linked when the file system allows, so an unchanged
// file costs no copy. With hardLink the client file itself is linked. A link is kept only
// after its bytes hash to sha256 (the client or the old release may have changed since);
// otherwise the client file is copied, hashing what is copied.
base::Result<placed> placeInRelease(const base::Context& ctx, const fs::path& from,
                                    const fs::path& previous, const fs::path& dest,
                                    std::string_view rel, int64_t size, const std::string& sha256,
                                    bool hardLink) {
  if (auto err = platform::MakeDirs(dest.parent_path()); !err.ok()) return err;
  std::error_code ec;
  // The standard library's calls: on Windows a path past the old 260-character limit makes
  // the link fail, and the content is then copied, which the file layer does with any path.
  auto tryLink = [&](const fs::path& source) {
    fs::create_hard_link(source, dest, ec);
    base::NoteNamesChanged();
    if (ec) return false;
    if (holds(ctx, dest, size, sha256)) return true;
    // Not platform::RemoveFile: clearing a read-only mark would change the linked file too.
    fs::remove(dest, ec);
    base::NoteNamesChanged();
    return false;
  };
  if (!previous.empty() && tryLink(previous)) return placed::kLinkedPrevious;
  if (!ctx.Err().ok()) return ctx.Err();
  if (hardLink && tryLink(from)) return placed::kLinkedClient;
  if (!ctx.Err().ok()) return ctx.Err();
  if (auto err = copyVerified(ctx, from, dest, rel, sha256); !err.ok()) {
    (void)platform::RemoveEntry(dest);
    base::NoteNamesChanged();
    return err;
  }
  return placed::kCopied;
}

// The manifest this publication replaces, as the launcher reads it (signature aside).
struct previousManifest {
  bool exists = false;
  std::optional<updater::Manifest> m;  // empty when it exists but cannot be read
  std::string problem;
};

previousManifest readPrevious(const fs::path& path) {
  previousManifest out;
  if (!platform::Stat(path).ok()) return out;
  out.exists = true;
  auto data = platform::ReadFile(path, 64 << 20);
  if (!data.ok()) {
    out.problem = data.error().text();
    return out;
  }
  auto m = updater::ParseManifest(*data, "", "");
  if (!m.ok()) {
    out.problem = m.error().text();
    return out;
  }
  out.m = std::move(*m);
  return out;
}

// What a delete entry may not be: players' launchers remove a listed folder's files one by
// one and fail on a folder that still holds any, on every run.
void checkDeletes(const std::vector<std::string>& deletes, const fs::path& client,
                  const std::map<std::string, std::string>& folded,
                  const std::optional<updater::Manifest>& previous,
                  std::vector<std::string>& problems) {
  for (const auto& d : deletes) {
    const std::string key = updater::foldPath(d);
    const std::string under = key + "/";
    if (auto it = folded.find(key); it != folded.end()) {
      problems.push_back(fmt::format("--delete {}: это файл клиента {}, игроки получат его снова",
                                     base::Quote(d), base::Quote(it->second)));
      continue;
    }
    if (isFolder(client / base::PathFromUtf8(d))) {
      problems.push_back(fmt::format("--delete {}: это папка клиента, а удалить можно только файл",
                                     base::Quote(d)));
      continue;
    }
    auto holder = folded.lower_bound(under);
    if (holder != folded.end() && holder->first.starts_with(under)) {
      problems.push_back(fmt::format("--delete {}: это папка, в ней лежит файл клиента {}",
                                     base::Quote(d), base::Quote(holder->second)));
      continue;
    }
    if (previous) {
      for (const auto& e : previous->Files) {
        if (updater::foldPath(e.Path).starts_with(under)) {
          problems.push_back(fmt::format(
              "--delete {}: это папка (в прежнем манифесте в ней файл {}), а удалить можно "
              "только файл",
              base::Quote(d), base::Quote(e.Path)));
          break;
        }
      }
    }
  }
}

// Writes the map of a file unless a valid one for the same content is there. Returns true
// when it wrote one.
base::Result<bool> placeMap(const fs::path& host, const std::string& sha256,
                            const std::string& map) {
  auto dest = updater::SafeJoin(host, updater::BlockMapPath(sha256));
  if (!dest.ok()) return dest.error();
  if (isFile(*dest)) {
    auto have = platform::ReadFile(*dest, static_cast<std::uintmax_t>(map.size()) + 1);
    if (have.ok()) {
      auto parsed = updater::ParseBlockMap(*have);
      if (parsed.ok() && parsed->SHA256 == sha256) return false;
    }
  }
  if (auto err = platform::MakeDirs(dest->parent_path()); !err.ok()) return err;
  auto err =
      flushEach() ? platform::WriteFileDurable(*dest, map) : platform::WriteFileAtomic(*dest, map);
  if (!err.ok()) return err;
  return true;
}

// True when path lies in the maps' folder (letter case aside, as some hosts ignore it).
bool inMapsFolder(std::string_view path) {
  const std::string folded = updater::foldPath(path);
  const std::string folder(updater::blockMapFolder);
  return folded == folder || folded.starts_with(folder + "/");
}

// A files root as the launcher reads it: "files/" when empty, always ending in "/".
base::Result<std::string> normaliseRoot(std::string root) {
  if (root.empty()) root = "files/";
  if (!root.ends_with('/')) root += '/';
  if (auto err = updater::ValidatePath(root.substr(0, root.size() - 1)); !err.ok()) {
    return base::Wrapf(err, "--files-root: {}", err);
  }
  return root;
}

}  // namespace

std::string ManifestText(const updater::Manifest& m, const std::string& generated) {
  base::Json head = base::Json::object();
  head["format"] = m.Format;
  head["build"] = m.Build;
  head["generated"] = generated;
  head["files_root"] = m.FilesRoot;
  std::string out = "{\n";
  for (auto& [k, v] : head.items()) {
    out += fmt::format("  {}: {},\n", base::EncodeJson(k), base::EncodeJson(v));
  }
  out += "  \"files\": [";
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const auto& f = m.Files[i];
    base::Json e = base::Json::object();
    e["path"] = f.Path;
    e["size"] = f.Size;
    e["sha256"] = f.SHA256;
    if (f.Once) e["once"] = true;
    out += (i == 0 ? "\n    " : ",\n    ") + base::EncodeJson(e);
  }
  out += m.Files.empty() ? "]" : "\n  ]";
  if (!m.Delete.empty()) {
    out += ",\n  \"delete\": [";
    for (size_t i = 0; i < m.Delete.size(); ++i) {
      out += (i == 0 ? "\n    " : ",\n    ") + base::EncodeJson(m.Delete[i]);
    }
    out += "\n  ]";
  }
  if (m.Launcher) {
    base::Json l = base::Json::object();
    l["version"] = m.Launcher->Version;
    l["path"] = m.Launcher->Path;
    l["size"] = m.Launcher->Size;
    l["sha256"] = m.Launcher->SHA256;
    out += ",\n  \"launcher\": " + base::EncodeJson(l);
  }
  out += "\n}\n";
  return out;
}

base::Result<PublishReport> RunPublish(const base::Context& ctx, const PublishJob& job) {
  PublishReport report;

  // Everything that can be checked without reading contents comes first.
  if (auto err = updater::ValidatePath(job.Name); !err.ok()) {
    return base::Wrapf(err, "--name: {}", err);
  }
  auto filesBase = normaliseRoot(job.FilesRoot);
  if (!filesBase.ok()) return filesBase.error();
  for (const auto& d : job.Delete) {
    if (auto err = updater::ValidatePath(d); !err.ok())
      return base::Wrapf(err, "--delete: {}", err);
  }
  if (job.LauncherBuild) {
    if (job.LauncherBuild->Version.empty())
      return base::Errorf("--launcher-version: пустая версия");
    if (auto err = updater::ValidatePath(job.LauncherBuild->Path); !err.ok()) {
      return base::Wrapf(err, "--launcher-path: {}", err);
    }
  }
  if (!isFolder(job.Client)) {
    return base::Errorf("папка клиента {} не найдена", base::PathToUtf8(job.Client));
  }
  fs::path client = platform::ResolvedPath(job.Client);
  fs::path host = platform::ResolvedPath(job.Host);
  // A host inside the client would publish itself on the next run.
  auto [mismatch, _] = std::mismatch(client.begin(), client.end(), host.begin(), host.end());
  if (mismatch == client.end()) {
    return base::Errorf("папка хостинга {} лежит внутри папки клиента {}",
                        base::PathToUtf8(job.Host), base::PathToUtf8(job.Client));
  }

  // An operator who once signed this manifest and now gives no key most likely forgot it:
  // the new manifest would not match the signature beside it. Nothing is removed from the
  // host, so an unsigned publication over a signed one has to be asked for.
  auto manifestPath = updater::SafeJoin(host, job.Name);
  if (!manifestPath.ok()) return manifestPath.error();
  fs::path sigPath = *manifestPath;
  sigPath += ".sig";
  const bool staleSig = job.Key == nullptr && platform::Stat(sigPath).ok();
  if (staleSig && !job.Unsigned) {
    return base::Errorf(
        "у манифеста {} на хостинге есть подпись, а ключ не задан: укажите --key или, чтобы "
        "опубликовать без подписи, --unsigned (на хостинге ничего не изменено)",
        job.Name);
  }
  // The manifest this one replaces: its contents are linked instead of copied, its time is
  // the one to go beyond, and its folders are not to be deleted as files.
  const previousManifest previous = readPrevious(*manifestPath);
  if (previous.exists && !previous.m) {
    report.Notes.push_back(fmt::format(
        "прежний манифест {} не читается ({}): файлы копируются заново, а время манифеста "
        "берётся по часам этой машины",
        job.Name, previous.problem));
  }

  listing list = listClient(client);
  if (list.skippedState) {
    report.Notes.push_back(
        fmt::format("папка {} пропущена: это состояние лаунчера, не файлы игры", stateFolder));
  }
  std::sort(list.files.begin(), list.files.end(),
            [](const clientFile& a, const clientFile& b) { return a.rel < b.rel; });
  std::map<std::string, std::string> folded;  // folded manifest path -> path as written
  for (const auto& f : list.files) {
    if (auto err = updater::ValidatePath(f.rel); !err.ok()) {
      list.problems.push_back(err.text());
      continue;
    }
    // Players are on Windows: a name it cannot hold fails every player's run.
    if (auto err = updater::CheckWindowsName(f.rel); !err.ok()) {
      list.problems.push_back(err.text());
      continue;
    }
    auto [it, fresh] = folded.emplace(updater::foldPath(f.rel), f.rel);
    if (!fresh) {
      list.problems.push_back(
          fmt::format("файлы {} и {} различаются только регистром букв — у игроков это один файл",
                      base::Quote(it->second), base::Quote(f.rel)));
    }
  }
  // Names the launcher keeps for itself would be taken for its state on every player's disk
  // (left-over part files of an installed client, most likely).
  std::unordered_set<std::string> listed;
  for (const auto& [key, rel] : folded) listed.insert(key);
  for (const auto& [key, rel] : folded) {
    if (auto err = updater::CheckOwnName(rel, listed); !err.ok()) {
      list.problems.push_back(err.text());
    }
  }
  checkDeletes(job.Delete, client, folded, previous.m, list.problems);
  for (const auto& o : job.Once) {
    auto it = folded.find(updater::foldPath(o));
    if (it == folded.end()) {
      list.problems.push_back(fmt::format("--once: в клиенте нет файла {}", base::Quote(o)));
      continue;
    }
    for (auto& f : list.files) f.once = f.once || f.rel == it->second;
  }

  // The time and the release folder: later than the manifest replaced, whatever this
  // machine's clock says, or every launcher that accepted that one would refuse this one.
  bool clockBehind = false;
  const base::Time generated = NextGenerated(previous.m ? previous.m->Generated : base::Time{},
                                             std::chrono::system_clock::now(), clockBehind);
  if (clockBehind) {
    report.Notes.push_back(fmt::format(
        "часы этой машины отстают от времени прежнего манифеста {} ({}): новому манифесту "
        "поставлено {}",
        job.Name, FormatRFC3339(previous.m->Generated), FormatRFC3339(generated)));
  }
  const std::string root = *filesBase + NewReleaseName(generated) + "/";

  // Every path written below the host must be distinct from the others, letter case aside.
  std::map<std::string, std::string> hostPaths;
  auto claim = [&](const std::string& path, const std::string& what) {
    auto [it, fresh] = hostPaths.emplace(updater::foldPath(path), what);
    if (!fresh) {
      list.problems.push_back(fmt::format("{} и {} занимают на хостинге одно место {}", it->second,
                                          what, base::Quote(path)));
    }
  };
  if (inMapsFolder(job.Name)) {
    list.problems.push_back(
        fmt::format("--name: папка {}/ занята картами блоков", updater::blockMapFolder));
  }
  if (inMapsFolder(*filesBase)) {
    list.problems.push_back(
        fmt::format("--files-root: папка {}/ занята картами блоков", updater::blockMapFolder));
  }
  // `clean` looks for manifests outside the content folders.
  if (updater::foldPath(job.Name).starts_with(updater::foldPath(*filesBase))) {
    list.problems.push_back(fmt::format("--name: папка {} занята содержимым", *filesBase));
  }
  if (updater::foldPath(job.Name) == updater::foldPath(rootsLedger)) {
    list.problems.push_back(fmt::format("--name: имя {} занято журналом публикаций", rootsLedger));
  }
  claim(job.Name, "--name");
  claim(job.Name + ".sig", "подпись манифеста");
  // The launcher build goes into the release folder too, so that the build the manifest
  // before names stays where it is.
  if (job.LauncherBuild) claim(root + job.LauncherBuild->Path, "--launcher-path");
  for (const auto& f : list.files) claim(root + f.rel, "файл клиента " + base::Quote(f.rel));
  if (!list.problems.empty()) {
    std::string text = "публикация отменена, на хостинге ничего не изменено:";
    for (const auto& p : list.problems) text += "\n  " + p;
    return base::Error::New(text);
  }

  // Hash the client.
  if (auto err = base::ParallelFor(ctx, list.files.size(), publishWorkers(),
                                   [&](const base::Context& c, size_t i) {
                                     clientFile& f = list.files[i];
                                     if (job.NoMaps || f.size < updater::blockMapMinSize) {
                                       auto h = updater::HashFile(c, f.full, nullptr);
                                       if (!h.ok()) return h.error();
                                       f.sha256 = *h;
                                       return base::Error();
                                     }
                                     // One read for both: the map costs no second pass.
                                     auto m = updater::HashFileWithMap(c, f.full);
                                     if (!m.ok()) return m.error();
                                     if (m->FileSize != f.size) {
                                       return base::Errorf(
                                           "{} изменился во время публикации — опубликуйте "
                                           "ещё раз",
                                           base::Quote(f.rel));
                                     }
                                     f.sha256 = m->SHA256;
                                     f.map = updater::EncodeBlockMap(*m);
                                     return base::Error();
                                   });
      !err.ok()) {
    return err;
  }

  updater::Manifest m;
  m.Format = 1;
  m.Build = job.Build;
  m.FilesRoot = root;
  m.Delete = job.Delete;
  for (const auto& f : list.files) {
    m.Files.push_back({f.rel, f.size, f.sha256, f.once, root});
    report.Bytes += f.size;
  }
  report.Files = static_cast<int64_t>(m.Files.size());
  if (job.LauncherBuild) {
    const auto& lb = *job.LauncherBuild;
    if (!isFile(lb.File)) {
      return base::Errorf("--launcher: файл {} не найден", base::PathToUtf8(lb.File));
    }
    auto note = checkLauncherVersion(lb);
    if (!note.ok()) return note.error();
    if (!note->empty()) report.Notes.push_back(*note);
    auto h = updater::HashFile(ctx, lb.File, nullptr);
    if (!h.ok()) return h.error();
    auto size = platform::Stat(lb.File);
    if (!size.ok()) return size.error();
    m.Launcher = std::make_shared<updater::LauncherInfo>(
        updater::LauncherInfo{lb.Version, root + lb.Path, size->size, *h});
  }

  std::string text = ManifestText(m, FormatRFC3339(generated));
  std::string sig;
  std::string pub;
  if (job.Key != nullptr) {
    auto s = SignatureFile(*job.Key, text);
    if (!s.ok()) return s.error();
    sig = *s;
    pub = job.Key->PublicKey();
  }
  // What players' launchers will do with it, before anything is written.
  auto check = updater::ParseManifest(text, sig, pub);
  if (!check.ok()) {
    return base::Wrapf(check.error(), "лаунчер не примет этот манифест: {}", check.error());
  }

  // Contents of the previous release, by digest: an unchanged file (or one that moved) is
  // linked from there.
  std::unordered_map<std::string, fs::path> before;
  if (previous.m) {
    for (const auto& e : previous.m->Files) {
      auto at = updater::SafeJoin(host, e.remote(previous.m->FilesRoot));
      if (at.ok()) before.try_emplace(e.SHA256, *at);
    }
    if (previous.m->Launcher) {
      auto at = updater::SafeJoin(host, previous.m->Launcher->Path);
      if (at.ok()) before.try_emplace(previous.m->Launcher->SHA256, *at);
    }
  }
  auto previousCopy = [&](const std::string& sha256) {
    auto it = before.find(sha256);
    return it == before.end() ? fs::path() : it->second;
  };

  // Contents, then the launcher build, all in the new release folder; then the manifest
  // and its signature.
  const fs::path releaseDir = host / base::PathFromUtf8(root.substr(0, root.size() - 1));
  if (platform::Stat(releaseDir).ok()) {
    return base::Errorf("папка выпуска {} уже есть на хостинге — опубликуйте ещё раз", root);
  }
  std::atomic<int64_t> placedCount{0};
  auto err = base::ParallelFor(
      ctx, list.files.size(), publishWorkers(), [&](const base::Context& c, size_t i) {
        const auto& f = list.files[i];
        auto dest = updater::SafeJoin(releaseDir, f.rel);
        if (!dest.ok()) return dest.error();
        auto done = placeInRelease(c, f.full, previousCopy(f.sha256), *dest, f.rel, f.size,
                                   f.sha256, job.HardLink);
        if (!done.ok()) return done.error();
        if (*done != placed::kLinkedPrevious) ++placedCount;
        return base::Error();
      });
  if (!err.ok()) return err;
  report.Placed = placedCount;
  report.Reused = report.Files - report.Placed;
  // Maps go up with the contents, before the manifest that makes launchers look for them.
  // They are named by the content's digest, so one already there is already right.
  std::atomic<int64_t> maps{0}, mapsReused{0};
  err = base::ParallelFor(ctx, list.files.size(), publishWorkers(),
                          [&](const base::Context& c, size_t i) {
                            const auto& f = list.files[i];
                            if (f.map.empty()) return base::Error();
                            if (auto e = c.Err(); !e.ok()) return e;
                            auto wrote = placeMap(host, f.sha256, f.map);
                            if (!wrote.ok()) return wrote.error();
                            ++(*wrote ? maps : mapsReused);
                            return base::Error();
                          });
  if (!err.ok()) return err;
  report.Maps = maps;
  report.MapsReused = mapsReused;
  if (m.Launcher) {
    auto dest = updater::SafeJoin(releaseDir, job.LauncherBuild->Path);
    if (!dest.ok()) return dest.error();
    auto done =
        placeInRelease(ctx, job.LauncherBuild->File, previousCopy(m.Launcher->SHA256), *dest,
                       job.LauncherBuild->Path, m.Launcher->Size, m.Launcher->SHA256, job.HardLink);
    if (!done.ok()) return done.error();
  }
  if (!ctx.Err().ok()) return ctx.Err();
  // The release and its maps reach the disk before the manifest that names them, or a power
  // cut could leave the new manifest over contents that were never written.
  if (!flushEach()) {
    if (auto e = platform::SyncFileSystem(host); !e.ok()) return e;
  }
  // From here on the publication is not given up.
  if (auto e = platform::MakeDirs(manifestPath->parent_path()); !e.ok()) return e;
  if (job.Key != nullptr) {
    if (auto e = WriteSignedManifest(*manifestPath, text, sig, pub); !e.ok()) return e;
  } else if (auto e = platform::WriteFileDurable(*manifestPath, text); !e.ok()) {
    return e;
  } else if (staleSig) {
    report.Notes.push_back(fmt::format(
        "старая подпись {} оставлена и к новому манифесту не подходит; удалите её сами, "
        "если манифест останется без подписи",
        base::PathToUtf8(sigPath)));
  }
  report.Root = root;
  if (previous.m) {
    // Launchers that fetched the old manifest just now still download from its folder;
    // `clean` leaves it for the grace period counted from here.
    if (auto e = RecordRetired(host, previous.m->FilesRoot,
                               FromSystem(std::chrono::system_clock::now()));
        !e.ok()) {
      report.Notes.push_back(fmt::format(
          "журнал {} не записан ({}): ashfen clean отсчитает срок от последней публикации",
          rootsLedger, e.text()));
    }
  }
  return report;
}

}  // namespace tools
