#include "net/multiplexer.h"

#include <algorithm>
#include <condition_variable>
#include <string>

#include "base/text.h"
#include "net/errors.h"
#include "net/response_reader.h"

namespace net {

namespace {

// A caller hands its sink at most this much at once.
constexpr size_t pieceLimit = 256 * 1024;
// The driver pauses a transfer whose caller has this much still to take (a speed limit is
// holding it back), which over HTTP/2 closes the stream's window. Pausing is costly in
// libcurl (it copies what is still in flight aside and hands it over again), so a caller
// merely slower to be scheduled than the network is never paused.
constexpr size_t pauseAt = 2 * 1024 * 1024;
// What arrived is kept in blocks of this size, reused from transfer to transfer: fresh
// memory for every transfer comes from the system page by page, which costs more than the
// copy into it.
constexpr size_t blockSize = 64 * 1024;
// Blocks kept for reuse at most (16 MiB).
constexpr size_t spareLimit = 256;
// A caller is woken once a block's worth has arrived, or when the first bytes it has not
// taken are this old: one wake-up per frame (8 KiB from nginx) would cost more than the
// frame, and a few milliseconds are nothing to a stall timer or a progress report.
constexpr auto flushAfter = std::chrono::milliseconds(5);
// Longest sleep of the driver before it looks at the header time-outs again.
constexpr auto maxPollInterval = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

}  // namespace

struct Multiplexer::Stream {
  Multiplexer* owner = nullptr;
  CURL* easy = nullptr;
  uint64_t id = 0;
  std::chrono::milliseconds headerTimeout{0};

  // Driver-only while the transfer is added.
  ResponseReader reader;
  Clock::time_point addedAt{};
  bool headersSeen = false;   // the driver's own copy of headersReady
  bool flushPending = false;  // listed in unflushed_, to wake the caller at flushDue
  Clock::time_point flushDue{};

  std::mutex mu;  // guards everything below
  std::condition_variable_any cv;
  bool headersReady = false;
  Response response;              // complete once headersReady
  std::vector<std::string> body;  // arrived, not yet taken by the caller, in blocks
  size_t buffered = 0;            // bytes in body
  bool paused = false;
  bool done = false;  // the driver has let go of easy
  CURLcode code = CURLE_OK;
  bool timedOut = false;

  // The driver's curl callbacks.
  static size_t headerCallback(char* data, size_t size, size_t n, void* self);
  static size_t writeCallback(char* data, size_t size, size_t n, void* self);
  void headersComplete();
};

void Multiplexer::Stream::headersComplete() {
  Response r = reader.response();
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    r.url = url;
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
    r.version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  if (!r.Get("Transfer-Encoding").empty()) r.contentLength = -1;
  headersSeen = true;
  std::lock_guard lock(mu);
  response = std::move(r);
  headersReady = true;
  cv.notify_all();
}

size_t Multiplexer::Stream::headerCallback(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Stream*>(self);
  size_t total = size * n;
  if (!s->headersSeen && s->reader.OnHeaderLine(std::string_view(data, total)))
    s->headersComplete();
  return total;
}

size_t Multiplexer::Stream::writeCallback(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Stream*>(self);
  size_t total = size * n;
  if (!s->headersSeen) s->headersComplete();
  std::unique_lock lock(s->mu);
  if (s->buffered >= pauseAt) {
    // curl hands the same bytes again once the caller has caught up and resumes it.
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s->body.empty() || s->body.back().size() + total > blockSize) {
    lock.unlock();
    std::string block = s->owner->takeBlock();
    lock.lock();
    s->body.push_back(std::move(block));
  }
  s->body.back().append(data, total);
  const size_t before = s->buffered;
  s->buffered += total;
  if (before < blockSize && s->buffered >= blockSize) {
    s->cv.notify_all();
  } else if (before == 0 && !s->flushPending) {
    s->flushPending = true;
    s->flushDue = Clock::now() + flushAfter;
    s->owner->unflushed_.push_back(s);
  }
  return total;
}

std::string Multiplexer::takeBlock() {
  std::string block;
  {
    std::lock_guard lock(spareMu_);
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (block.capacity() < blockSize) block.reserve(blockSize);
  return block;
}

void Multiplexer::giveBlocks(std::vector<std::string>& blocks) {
  std::lock_guard lock(spareMu_);
  for (auto& b : blocks) {
    // A block that one large piece made grow is not worth keeping.
    if (spare_.size() >= spareLimit || b.capacity() > blockSize) continue;
    b.clear();
    spare_.push_back(std::move(b));
  }
  blocks.clear();
}

Multiplexer::Multiplexer(long maxConnects) : multi_(curl_multi_init()) {
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, std::max(maxConnects, 1L));
  driver_ = std::jthread([this](std::stop_token stop) { drive(stop); });
}

Multiplexer::~Multiplexer() {
  driver_.request_stop();
  curl_multi_wakeup(multi_.get());
  driver_.join();
}

void Multiplexer::post(Command c, uint64_t id, Stream* s) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back({c, id, s});
  }
  curl_multi_wakeup(multi_.get());
}

void Multiplexer::finish(Stream& s, CURLcode code, bool timedOut) {
  curl_multi_remove_handle(multi_.get(), s.easy);
  active_.erase(s.id);
  if (s.flushPending) std::erase(unflushed_, &s);
  // Notified under the lock: once done is seen the caller may free the stream at once.
  std::lock_guard lock(s.mu);
  s.code = code;
  s.timedOut = timedOut;
  s.done = true;
  s.cv.notify_all();
}

void Multiplexer::drive(std::stop_token stop) {
  std::vector<Posted> batch;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      batch.swap(commands_);
    }
    for (const Posted& p : batch) {
      if (p.c == Command::kAdd) {
        p.s->addedAt = Clock::now();
        if (CURLMcode mc = curl_multi_add_handle(multi_.get(), p.s->easy); mc != CURLM_OK) {
          std::lock_guard lock(p.s->mu);
          p.s->code = CURLE_OUT_OF_MEMORY;
          p.s->done = true;
          p.s->cv.notify_all();
          continue;
        }
        active_[p.id] = p.s;
        continue;
      }
      auto it = active_.find(p.id);
      if (it == active_.end()) continue;  // finished meanwhile
      Stream& s = *it->second;
      if (p.c == Command::kCancel) {
        // Over HTTP/2 this resets the one stream; the connection goes on serving the others.
        finish(s, CURLE_ABORTED_BY_CALLBACK, false);
      } else {
        {
          std::lock_guard lock(s.mu);
          s.paused = false;
        }
        curl_easy_pause(s.easy, CURLPAUSE_CONT);
      }
    }
    batch.clear();

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      if (priv != nullptr) finish(*static_cast<Stream*>(priv), msg->data.result, false);
    }

    // The header time-out of each transfer still waiting for its response; the clock starts
    // once the request has been written, before that only the connect time-out applies.
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(maxPollInterval);
    std::vector<Stream*> expired;
    for (auto& [id, s] : active_) {
      if (s->headersSeen || s->headerTimeout.count() <= 0) continue;
      curl_off_t sentAt = 0;
      curl_easy_getinfo(s->easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
      if (sentAt <= 0) continue;
      auto limit = s->addedAt + std::chrono::microseconds(sentAt) + s->headerTimeout;
      if (now >= limit) {
        expired.push_back(s);
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      }
    }
    for (Stream* s : expired) finish(*s, CURLE_OPERATION_TIMEDOUT, true);
    for (auto it = unflushed_.begin(); it != unflushed_.end();) {
      Stream* s = *it;
      if (now < s->flushDue) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(s->flushDue - now));
        ++it;
        continue;
      }
      s->flushPending = false;
      it = unflushed_.erase(it);
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
    if (!expired.empty()) continue;
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  while (!active_.empty()) finish(*active_.begin()->second, CURLE_ABORTED_BY_CALLBACK, false);
}

Multiplexer::Outcome Multiplexer::Run(const base::Context& ctx, CURL* easy,
                                      std::chrono::milliseconds headerTimeout,
                                      const HeadersHook& onHeaders, const BodySink& onBody) {
  Stream s;
  s.owner = this;
  {
    std::lock_guard lock(mu_);
    s.id = nextId_++;
  }
  std::vector<std::string> taken;
  s.easy = easy;
  s.headerTimeout = headerTimeout;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Stream::headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Stream::writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  post(Command::kAdd, s.id, &s);

  Outcome out;
  bool headersTaken = false;
  auto stopWith = [&](base::Error err) {
    out.stopped = true;
    out.err = std::move(err);
    post(Command::kCancel, s.id, nullptr);
  };
  std::stop_token token = ctx.token();
  const auto deadline = ctx.deadline();

  std::unique_lock lock(s.mu);
  for (;;) {
    auto ready = [&] {
      if (s.done) return true;
      if (out.stopped) return false;  // only the end is awaited now
      return (s.headersReady && !headersTaken) || s.buffered > 0;
    };
    if (!out.stopped) {
      if (deadline) {
        s.cv.wait_until(lock, token, *deadline, ready);
      } else {
        s.cv.wait(lock, token, ready);
      }
      if (base::Error err = ctx.Err(); !err.ok() && !s.done) {
        stopWith(err);
        continue;
      }
    } else {
      s.cv.wait(lock, [&] { return s.done; });
    }
    if (out.stopped) {
      if (s.done) break;
      continue;
    }
    if (s.headersReady && !headersTaken) {
      headersTaken = true;
      out.response = s.response;
      lock.unlock();
      base::Error err = onHeaders ? onHeaders(out.response) : base::Error();
      lock.lock();
      if (!err.ok()) stopWith(err);
      continue;
    }
    if (s.buffered > 0) {
      taken.swap(s.body);
      s.buffered = 0;
      const bool resume = s.paused;
      lock.unlock();
      if (resume) post(Command::kResume, s.id, nullptr);
      base::Error err;
      for (const std::string& block : taken) {
        for (size_t at = 0; at < block.size() && err.ok(); at += pieceLimit) {
          // Checked per piece so that a fast body cannot outrun a cancellation.
          if (err = ctx.Err(); !err.ok()) break;
          if (onBody) err = onBody(std::string_view(block).substr(at, pieceLimit));
        }
      }
      giveBlocks(taken);
      lock.lock();
      if (!err.ok()) stopWith(err);
      continue;
    }
    if (s.done) break;
  }
  if (s.timedOut) {
    out.stopped = true;
    out.err = base::Error::Wrap("timeout awaiting response headers", ErrTimedOut);
  }
  out.code = s.code;
  if (!headersTaken && s.headersReady) out.response = s.response;
  giveBlocks(s.body);
  return out;
}

}  // namespace net
