/*
 * Records what a power cut could leave of one folder and rebuilds it as disks to test against. The
 * constructor takes a first snapshot and registers the object as the process's file watch. The
 * callbacks then lock mu_, list the tree again and append steps, each holding the names, the
 * flushed contents and the flushed folder entries of that moment. Disks() turns the steps into
 * maps of files, and Materialise() writes one such map out as a real folder.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/power_cut.h"

namespace test {

namespace fs = std::filesystem;

namespace {

// The root is the empty string: "a/b" gives "a", and "a" gives "". folders_ uses the same keys.
std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string joined(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

// The content of the file at p if it is still the inode ino; nothing once another file has
// taken its name (the writers go on while the watch looks).
std::shared_ptr<const std::string> readAll(const fs::path& p, uint64_t ino) {
  // The check and the read both use the open descriptor, so they concern the same file even if the
  // name is given to another one meanwhile.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == ino) {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return std::make_shared<const std::string>(std::move(out));
  }
  ::close(fd);
  return nullptr;
}

// State files (resume records, the hash cache, the lists: JSON) vouch for the data beside
// them and are written after it. Read before the data, they never claim more than the
// data read a moment later holds, however the writers move on meanwhile.
bool isStateFile(const std::string& rel) { return rel.ends_with(".json"); }

const std::shared_ptr<const std::string>& emptyBytes() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace

PowerCut::PowerCut(fs::path root) : root_(std::move(root)) {
  std::lock_guard lock(mu_);
  Names names = lookLocked();
  for (const auto& [rel, node] : names) {
    if (!node.isDir) flushFileLocked(rel, node);
  }
  folders_.clear();
  // Every folder gets an entry, even an empty one. Without the root's entry, the walk in Disks()
  // would find nothing at all.
  folders_[""];
  for (const auto& [rel, node] : names) {
    folders_[parentOf(rel)][rel] = node;
    if (node.isDir) folders_[rel];
  }
  pushLocked(std::move(names));
  // Registered last and still under the lock, so a callback from another thread waits until the
  // first step is complete.
  base::SetFileWatch(this);
}

PowerCut::~PowerCut() { base::SetFileWatch(nullptr); }

// Gives "" for the root itself and ".." for anything outside it. Both paths are made canonical
// first, so a symbolic link on the way to the root does not make its content look foreign. With
// root "/tmp/r", "/tmp/r/a/b" gives "a/b" and "/tmp/x" gives "..".
std::string PowerCut::relative(const fs::path& p) const {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(p, ec);
  const fs::path r = fs::weakly_canonical(root_, ec);
  const fs::path rel = a.lexically_relative(r);
  if (rel.empty() || *rel.begin() == "..") return "..";
  return rel == "." ? "" : rel.generic_string();
}

// A renamed file keeps its inode and so its id, and its flushed content follows it to the new
// name. live_ is replaced by what this look found, so an inode missing from one look gets a new id
// when it turns up again and does not inherit the old file's content.
PowerCut::Names PowerCut::lookLocked() {
  Names out;
  std::map<uint64_t, uint64_t> live;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const fs::path dir = rel.empty() ? root_ : root_ / rel;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      // Links are recorded as themselves, so the walk cannot leave the tree or loop through them.
      // An entry that vanished since readdir fails here and is skipped.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto ino = static_cast<uint64_t>(st.st_ino);
      auto known = live_.find(ino);
      const uint64_t id = known != live_.end() ? known->second : nextId_++;
      live[ino] = id;
      Node node{S_ISDIR(st.st_mode), id, ino, static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      const std::string child = joined(rel, e->d_name);
      out[child] = node;
      if (node.isDir) subdirs.push_back(child);
    }
    ::closedir(d);
    // Subfolders are visited after closedir, so only one directory is open at a time however deep
    // the tree is.
    for (const auto& s : subdirs) walk(s);
  };
  walk("");
  live_ = std::move(live);
  return out;
}

void PowerCut::flushFileLocked(const std::string& rel, const Node& node) {
  // A file replaced since the look keeps what it had: its newer content is another file's.
  if (auto bytes = readAll(root_ / rel, node.ino)) data_[node.id] = std::move(bytes);
}

void PowerCut::pushLocked(Names names) {
  // Copying data_ copies pointers, not contents. A later flush puts a new string in place and
  // never changes the old one, so earlier steps keep what they recorded.
  steps_.push_back(Step{std::move(names), data_, folders_});
}

// Only the names move on; the flushed contents and folder entries stay. A file just created
// therefore shows up in the "names kept" disk, filled with zeros, and is absent from the "names
// lost" one until its folder is flushed.
void PowerCut::NamesChanged() {
  std::lock_guard lock(mu_);
  pushLocked(lookLocked());
}

void PowerCut::FileSynced(uint64_t fileId) {
  std::lock_guard lock(mu_);
  Names names = lookLocked();
  // fileId is an inode number. The look above must come first, because it brings live_ up to date.
  auto it = live_.find(fileId);
  if (it == live_.end()) return;  // not below the root, or no longer named
  for (const auto& [rel, node] : names) {
    if (node.id != it->second) continue;
    pushLocked(names);  // the cut just before the flush took hold
    flushFileLocked(rel, node);
    pushLocked(std::move(names));
    return;
  }
}

void PowerCut::FolderSynced(const fs::path& dir) {
  std::lock_guard lock(mu_);
  const std::string rel = relative(dir);
  if (rel == "..") return;
  Names names = lookLocked();
  pushLocked(names);
  // Only the direct children are recorded. With "a", "a/b" and "a/b/c" present, flushing "a"
  // stores "a/b"; the entries of "a/b" stay as of their own last flush.
  Names& entries = folders_[rel];
  entries.clear();
  for (const auto& [path, node] : names) {
    if (parentOf(path) == rel) entries[path] = node;
  }
  pushLocked(std::move(names));
}

void PowerCut::FileSystemSynced(const fs::path&) {
  std::lock_guard lock(mu_);
  Names names = lookLocked();
  pushLocked(names);
  folders_.clear();
  folders_[""];
  for (const auto& [rel, node] : names) {
    folders_[parentOf(rel)][rel] = node;
    if (node.isDir) folders_[rel];
  }
  // The first pass reads the state files and the second everything else; swapped, a state file
  // could claim data that was read too early to hold it.
  for (bool state : {true, false}) {
    for (const auto& [rel, node] : names) {
      if (!node.isDir && isStateFile(rel) == state) flushFileLocked(rel, node);
    }
  }
  pushLocked(std::move(names));
}

std::vector<PowerCut::Disk> PowerCut::Disks() const {
  std::lock_guard lock(mu_);
  std::vector<Disk> out;
  std::set<std::string> seen;
  // The length comes from the step and the content from the last flush: "abc" flushed with a size
  // of 5 becomes "abc" and two zero bytes, and with a size of 2 it becomes "ab". The resize works
  // on a copy, because other steps share the flushed string.
  auto fileOf = [](const Step& s, const Node& n) {
    if (n.isDir) return File{true, nullptr, n.modTimeNs};
    auto d = s.data.find(n.id);
    std::shared_ptr<const std::string> bytes = d == s.data.end() ? emptyBytes() : d->second;
    if (static_cast<int64_t>(bytes->size()) != n.size) {
      auto resized = std::make_shared<std::string>(*bytes);
      resized->resize(static_cast<size_t>(n.size), '\0');
      bytes = std::move(resized);
    }
    return File{false, std::move(bytes), n.modTimeNs};
  };
  // Two disks count as the same when paths, kinds, times and content hashes agree. The description
  // is not part of the key, so the first step to produce a disk gives it its name.
  auto add = [&](Disk disk) {
    std::string key;
    for (const auto& [rel, f] : disk.files) {
      key += rel + (f.isDir ? "/" : "") + '\0' + std::to_string(f.modTimeNs) + '\0';
      if (f.bytes) key += std::to_string(std::hash<std::string>()(*f.bytes)) + '\0';
    }
    if (seen.insert(key).second) out.push_back(std::move(disk));
  };
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    Disk kept{"step " + std::to_string(i) + ", names kept", {}};
    for (const auto& [rel, node] : s.names) kept.files[rel] = fileOf(s, node);
    Disk lost{"step " + std::to_string(i) + ", names lost", {}};
    // Starts at the root and follows flushed entries only. A file in "a" is left out while the
    // root's entry for "a" is not flushed, even if "a" itself was.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      auto f = s.folders.find(dir);
      if (f == s.folders.end()) return;
      for (const auto& [rel, node] : f->second) {
        lost.files[rel] = fileOf(s, node);
        if (node.isDir) walk(rel);
      }
    };
    walk("");
    // Added before the other, so when both disks are equal the "names lost" one stays.
    add(std::move(lost));
    add(std::move(kept));
  }
  return out;
}

void PowerCut::Materialise(const Disk& disk, const fs::path& dir) {
  fs::create_directories(dir);
  // Parents before children: the map's order puts "a" before "a/b".
  for (const auto& [rel, f] : disk.files) {
    const fs::path p = dir / rel;
    if (f.isDir) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << *f.bytes;
  }
  // Times last: creating an entry changes its folder's time.
  for (auto it = disk.files.rbegin(); it != disk.files.rend(); ++it) {
    // Splits nanoseconds into the two parts of a timespec: 1500000000 becomes 1 second and
    // 500000000 nanoseconds. Access and modification time both get this value.
    const timespec t{static_cast<time_t>(it->second.modTimeNs / 1000000000),
                     static_cast<long>(it->second.modTimeNs % 1000000000)};
    const timespec times[2] = {t, t};
    if (::utimensat(AT_FDCWD, (dir / it->first).c_str(), times, 0) != 0) {
      throw std::runtime_error("utimensat " + (dir / it->first).string());
    }
  }
}

}  // namespace test
