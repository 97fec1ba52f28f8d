#include "platform/single_instance.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "platform/second_start.h"
#include "platform/windows/instance_names.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

// A handed-over start is tiny; anything larger is not ours.
constexpr DWORD maxMessage = 64 * 1024;
constexpr DWORD ioTimeoutMs = 2000;

const base::Error errOtherUser =
    base::Error::New("instance lock: held by a process of another user");

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Kernel object names may not hold a backslash beyond their namespace prefix.
std::string nameSafe(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '\\') c = '_';
  }
  return out;
}

}  // namespace

win::InstanceNames win::MakeInstanceNames(std::string_view id, std::string_view scope,
                                          std::wstring_view sid, DWORD session) {
  // One key for both objects. "Local\\" alone would keep the mutex within the session while
  // the pipe's namespace is machine-wide; a user signed in twice would then find the other
  // session's pipe in the way and never get a lock. The session and the user in both names
  // give each session of each user its own instance.
  std::wstring key = win::Widen(fmt::format("ashfen-instance-{}-", nameSafe(id))) +
                     std::wstring(sid) +
                     win::Widen(fmt::format("-s{}-{:016x}", session, fnv1a(scope)));
  return {L"Local\\" + key, L"\\\\.\\pipe\\" + key};
}

namespace {

// Finishes an overlapped call on h: waits for it, or for stop, or for timeoutMs. On anything
// but completion the call is cancelled and waited out, since it writes into memory of the
// caller's. Returns the byte count, or nothing.
std::optional<DWORD> finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD timeoutMs) {
  DWORD n = 0;
  if (started) {
    if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return {};
    return n;
  }
  DWORD err = ::GetLastError();
  // A message larger than the buffer: never one of ours.
  if (err != ERROR_IO_PENDING) return {};
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD count = stop != nullptr ? 2 : 1;
  DWORD r = ::WaitForMultipleObjects(count, events, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &n, TRUE);
    return {};
  }
  if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return {};
  return n;
}

class WindowsInstanceLock : public InstanceLock {
 public:
  WindowsInstanceLock(win::Handle mutex, win::Handle pipe, win::Handle stop,
                      std::function<void(SecondStart)> onSecond)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        stop_(std::move(stop)),
        onSecond_(std::move(onSecond)),
        thread_([this] { serve(); }) {}

  ~WindowsInstanceLock() override {
    ::SetEvent(stop_.get());
    thread_.join();
    // The fields then close the pipe before the mutex, so a start that finds the mutex free
    // never meets a pipe still left over from us.
  }

 private:
  void serve() {
    win::Handle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent.valid()) return;
    std::string buf(maxMessage, '\0');
    while (::WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
      OVERLAPPED ov{};
      ov.hEvent = ioEvent.get();
      ::ResetEvent(ioEvent.get());
      BOOL connected = ::ConnectNamedPipe(pipe_.get(), &ov);
      DWORD err = connected ? ERROR_SUCCESS : ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        if (!finish(pipe_.get(), ov, FALSE, stop_.get(), INFINITE)) {
          // Stopped, or the client vanished before we saw it.
          ::DisconnectNamedPipe(pipe_.get());
          continue;
        }
      } else if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
        // ERROR_NO_DATA: a client came and went already. Anything else is not going to get
        // better by retrying at full speed.
        ::DisconnectNamedPipe(pipe_.get());
        if (err != ERROR_NO_DATA) return;
        continue;
      }
      std::optional<SecondStart> start = receive(ioEvent.get(), buf);
      // Disconnecting tells the second start that its message arrived.
      ::DisconnectNamedPipe(pipe_.get());
      if (start && onSecond_) onSecond_(std::move(*start));
    }
  }

  std::optional<SecondStart> receive(HANDLE ioEvent, std::string& buf) {
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe_.get(), &client) || !win::ProcessIsOurUser(client)) {
      return {};
    }
    OVERLAPPED ov{};
    ov.hEvent = ioEvent;
    ::ResetEvent(ioEvent);
    BOOL done = ::ReadFile(pipe_.get(), buf.data(), maxMessage, nullptr, &ov);
    auto n = finish(pipe_.get(), ov, done, stop_.get(), ioTimeoutMs);
    if (!n) return {};
    return DecodeSecondStart(std::string_view(buf.data(), *n));
  }

  win::Handle mutex_, pipe_, stop_;
  std::function<void(SecondStart)> onSecond_;
  std::thread thread_;  // last: it starts in the constructor and uses the fields above
};

// Hands this start to the instance serving pipe. Ok once the instance took the message.
base::Error handOver(const std::wstring& pipe, const std::vector<std::string>& args) {
  // Identification only: whoever serves the pipe may learn who we are, never act as us.
  win::Handle conn(::CreateFileW(
      pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!conn.valid()) {
    DWORD err = ::GetLastError();
    // Busy serving another start: wait for our turn, then let the caller try again.
    if (err == ERROR_PIPE_BUSY) ::WaitNamedPipeW(pipe.c_str(), ioTimeoutMs);
    return win::OpError("instance lock: connect", err);
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(conn.get(), &server) || !win::ProcessIsOurUser(server)) {
    return errOtherUser;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(conn.get(), &mode, nullptr, nullptr);

  SecondStart mine{args, {}};
  std::error_code ec;
  mine.workdir = base::PathToUtf8(std::filesystem::current_path(ec));
  std::string message = EncodeSecondStart(mine);
  win::Handle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ioEvent.valid()) return win::OpError("instance lock: event", ::GetLastError());

  OVERLAPPED ov{};
  ov.hEvent = ioEvent.get();
  BOOL done =
      ::WriteFile(conn.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov);
  auto wrote = finish(conn.get(), ov, done, nullptr, ioTimeoutMs);
  if (!wrote || *wrote != message.size()) {
    return base::Errorf("instance lock: the running instance did not take the message");
  }
  // Ends when the running instance has read the message and let go of the connection.
  ov = OVERLAPPED{};
  ov.hEvent = ioEvent.get();
  ::ResetEvent(ioEvent.get());
  char ack;
  done = ::ReadFile(conn.get(), &ack, 1, nullptr, &ov);
  finish(conn.get(), ov, done, nullptr, ioTimeoutMs);
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(
    std::string_view id, std::string_view scope, const std::vector<std::string>& args,
    std::function<void(SecondStart)> onSecond) {
  auto sid = win::CurrentUserSid();
  if (!sid.ok()) return base::Wrapf(sid.error(), "instance lock: {}", sid.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return win::OpError("instance lock: session", ::GetLastError());
  }
  const win::InstanceNames names = win::MakeInstanceNames(id, scope, *sid, session);
  const std::wstring& mutex = names.mutex;
  const std::wstring& pipe = names.pipe;
  // Between another process's taking the mutex and its pipe's opening, and while it exits,
  // the mutex is there but the pipe is not; a few short retries ride that out.
  base::Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    win::Handle held(::CreateMutexW(nullptr, FALSE, mutex.c_str()));
    if (!held.valid()) return win::OpError("instance lock: mutex", ::GetLastError());
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      auto owner = win::OwnerOnly::Make();
      if (!owner.ok()) return base::Wrapf(owner.error(), "instance lock: {}", owner.error());
      // The first instance flag fails if anyone else already made a pipe of that name, so a
      // planted pipe can't listen in; one instance at most, so nobody can add one to ours.
      win::Handle server(::CreateNamedPipeW(
          pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
          maxMessage, maxMessage, 0, owner->attributes()));
      if (!server.valid()) {
        DWORD err = ::GetLastError();
        // A previous holder that just ended may not have closed its pipe yet. Should the name
        // belong to someone else for good, the retries run out with this error.
        if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
          last = win::OpError("instance lock: pipe", err);
          continue;
        }
        return win::OpError("instance lock: pipe", err);
      }
      win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stop.valid()) return win::OpError("instance lock: event", ::GetLastError());
      return std::unique_ptr<InstanceLock>(std::make_unique<WindowsInstanceLock>(
          std::move(held), std::move(server), std::move(stop), std::move(onSecond)));
    }
    held.reset();
    last = handOver(pipe, args);
    if (last.ok()) return std::unique_ptr<InstanceLock>();
    if (base::Is(last, errOtherUser)) return last;
  }
  return last;
}

}  // namespace platform
