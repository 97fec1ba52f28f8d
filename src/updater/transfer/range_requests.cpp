// The HTTP side of the downloader: the range probe, one attempt at a task, and the retry
// loop that spreads a task's attempts over the mirrors.

#include "updater/transfer/range_requests.h"

#include <charconv>
#include <optional>

#include "base/text.h"
#include "net/errors.h"
#include "updater/hash_cache.h"
#include "updater/sha256.h"

namespace updater {

namespace {

constexpr std::string_view userAgent = "AshfenRook-Launcher";
// A host that ignores "Range" may send a whole large file to the probe.
constexpr int64_t probeReadLimit = 64 * 1024;

}  // namespace

offsetWriter::written offsetWriter::Write(std::string_view data) {
  if (base::Error err = f->WriteAt(data, off); !err.ok()) return {0, err};
  off += static_cast<int64_t>(data.size());
  return {static_cast<int64_t>(data.size()), base::Error()};
}

const base::Error errNoRanges = base::Error::New("ни одно зеркало не отдаёт файлы частями");

bool contentRangeIs(std::string_view header, int64_t first, int64_t last, int64_t total) {
  header = base::TrimSpace(header);
  if (!base::HasPrefix(header, "bytes ")) return false;
  header.remove_prefix(6);
  auto number = [&](char stop, int64_t& out) {
    auto end = header.find(stop);
    std::string_view digits = header.substr(0, end);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    return true;
  };
  int64_t a = -1, b = -1, t = -1;
  if (!number('-', a) || !number('/', b)) return false;
  if (header != "*" && (!number('\0', t) || t != total)) return false;
  return a == first && b == last;
}

rangeProbe::rangeProbe(const Downloader& d, const base::Context& ctx, std::string remotePath)
    : d_(d), path_(std::move(remotePath)), derived_(base::WithCancel(ctx)) {
  pending_ = d.Mirrors.Len();
  for (int m = 0; m < d.Mirrors.Len(); ++m) asking_.emplace_back([this, m] { ask(m); });
}

rangeProbe::~rangeProbe() {
  derived_.cancel();
  asking_.clear();  // joins
}

probed rangeProbe::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ranges_ || pending_ == 0; });
  return {ranges_ || answered_ == 0, multiplexed_};
}

void rangeProbe::ask(int m) {
  MirrorTable& table = d_.Mirrors.table();
  auto [reqCtx, cancelReq] = base::WithCancel(derived_.ctx);
  net::Request req{d_.Mirrors.At(m, path_),
                   {{"User-Agent", std::string(userAgent)}, {"Range", "bytes=0-0"}}};
  int status = 0;
  bool h2 = false;
  {
    auto watched = table.Begin(m, 0, d_.Opt.StallTimeout, cancelReq);
    int64_t read = 0;
    // The headers say all there is to know; the rest of a body is read only so that a kept
    // connection stays usable, and not at all once the answer is no longer waited for.
    auto onHeaders = [&](const net::Response& r) {
      watched->Headers();
      status = r.status;
      h2 = r.version == 20;
      if (status == 206 || status == 200) {
        watched->Succeeded();
        table.SetRanges(m, status == 206);
      } else {
        watched->Failed(MirrorFault::kStatus, net::StatusError(status));
      }
      return base::Error();
    };
    auto resp = d_.Client.Get(reqCtx, req, onHeaders, [&](std::string_view piece) {
      read += static_cast<int64_t>(piece.size());
      return read >= probeReadLimit ? net::ErrStopBody : base::Error();
    });
    if (!resp.ok() && status == 0 && derived_.ctx.Err().ok()) {
      auto verdict = watched->verdict();
      auto fault = verdict ? verdict : transportFault(resp.error());
      if (fault) watched->Failed(*fault, verdict ? watched->verdictError() : resp.error());
    }
  }
  std::lock_guard lock(mu_);
  --pending_;
  if (status == 206 || status == 200) {
    ++answered_;
    ranges_ = ranges_ || status == 206;
    multiplexed_ = multiplexed_ || h2;
  }
  cv_.notify_all();
}

probed probeRange(const Downloader& d, const base::Context& ctx, std::string_view remotePath) {
  rangeProbe p(d, ctx, std::string(remotePath));
  return p.wait();
}

base::Error runTask(const Downloader& d, const base::Context& ctx, const task& t,
                    std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone) {
  MirrorTable& table = d.Mirrors.table();
  const std::string remote = t.j->e.remote(defaultRoot);
  base::Error last;
  int previous = -1;
  for (int a = 0; a < d.Opt.Retries; ++a) {
    const int m = table.Choose(t.n - t.j->have(std::max(t.idx, 0)), t.j->ranged);
    if (m < 0) {
      last = errNoRanges;
      break;
    }
    // Work that moves to another mirror in good standing goes on at once; a retry on the
    // same mirror, or on one that failed lately, waits first.
    if (a > 0 && (m == previous || table.Benched(m))) {
      if (base::Error err = sleepCtx(ctx, d.Pause(a)); !err.ok()) return err;
    }
    fetchResult r = fetch(d, ctx, m, d.Mirrors.At(m, remote), t, w, bytesDone);
    if (r.err.ok()) return base::Error();
    // What reached the part file stays counted: the next attempt starts after it.
    bytesDone.fetch_sub(r.got - r.kept, std::memory_order_relaxed);
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    last = r.err;
    previous = m;
  }
  return base::Wrapf(last, "{}: {}", t.j->e.Path, last);
}

fetchResult fetch(const Downloader& d, const base::Context& ctx, int mirror, const std::string& url,
                  const task& t, worker& w, std::atomic<int64_t>& bytesDone) {
  job& j = *t.j;
  const int idx = std::max(t.idx, 0);
  MirrorTable& table = d.Mirrors.table();
  // Bytes of the task already in the part file, from earlier attempts or an earlier run.
  int64_t from = j.have(idx);

  // Cancelled alone by the mirror table's watch, so a silent or slow mirror ends this
  // attempt without ending ctx.
  auto [reqCtx, cancelReq] = base::WithCancel(ctx);
  auto watched = table.Begin(mirror, t.n - from, d.Opt.StallTimeout, cancelReq);
  // The mirror's failure that this attempt shows, if any; a failure of this machine (the
  // disk) or of the range rule is none.
  std::optional<MirrorFault> fault;
  bool local = false;  // failed here, not at the mirror

  net::Request req{url, {{"User-Agent", std::string(userAgent)}}};
  req.http1 = w.http1;
  if (j.ranged || from > 0) {
    req.headers.push_back({"Range", fmt::format("bytes={}-{}", t.off + from, t.off + t.n - 1)});
  }

  // The part file: the job's handle (a whole file) or this request's own (a chunk).
  std::shared_ptr<const platform::File> file;
  offsetWriter out;
  bool declared = false;
  int64_t got = 0;
  int64_t want = t.n - from;  // what this attempt must bring

  auto writeOut = [&](std::string_view data) -> base::Error {
    offsetWriter::written r = out.Write(data);
    if (!r.err.ok()) {
      local = true;
      return base::Wrapf(r.err, "ошибка записи на диск: {}", r.err);
    }
    if (j.sum) {
      j.sum->Update(data.data(), data.size());
      j.summed += static_cast<int64_t>(data.size());
    }
    // Written first, then claimed: a record saved now never runs ahead of the file.
    j.wrote(idx, out.off - t.off);
    return base::Error();
  };
  // Each piece goes to the part file as it comes: bytes held back in memory would be lost
  // with the process, and a host that sends a burst and then waits (as rate-limited hosts
  // do) would leave them there for a second. A piece is a single read of the connection.
  auto put = [&](std::string_view piece) { return writeOut(piece); };

  const bool asked = j.ranged || from > 0;  // a range was asked for
  auto onHeaders = [&](const net::Response& r) -> base::Error {
    watched->Headers();
    if (asked && r.status == 200) table.SetRanges(mirror, false);
    if (!j.ranged && from > 0 && r.status == 200) {
      // The host ignored the range: the whole file comes again, from its first byte.
      if (base::Error err = j.restart(); !err.ok()) {
        local = true;
        return err;
      }
      bytesDone.fetch_sub(from, std::memory_order_relaxed);
      from = 0;
      want = t.n;
    } else if (r.status != (asked ? 206 : 200)) {
      // A mirror that ignores ranges is no failure: it only gets whole files from now on.
      if (asked && r.status == 200) {
        local = true;
      } else {
        fault = MirrorFault::kStatus;
      }
      return net::StatusError(r.status);
    } else if (asked &&
               !contentRangeIs(r.Get("Content-Range"), t.off + from, t.off + t.n - 1, j.e.Size)) {
      fault = MirrorFault::kRange;
      return base::Errorf("неверный диапазон ответа: {} вместо байтов {}-{}",
                          base::Quote(r.Get("Content-Range")), t.off + from, t.off + t.n - 1);
    }
    if (asked && r.status == 206) table.SetRanges(mirror, true);
    if (r.contentLength >= 0 && r.contentLength != want) {
      fault = MirrorFault::kRange;
      return base::Errorf("неверный размер ответа: {} вместо {}", r.contentLength, want);
    }
    declared = r.contentLength >= 0;
    if (j.ranged) {
      auto shared = j.file();
      if (!shared) return base::ErrCanceled;
      // The file's chunks arrive at once over several connections: each request writes
      // through a handle of its own, which Windows needs to run the writes in parallel.
      auto own = shared->Reopen();
      if (!own.ok()) {
        local = true;
        return base::Wrapf(own.error(), "ошибка записи на диск: {}", own.error());
      }
      file = std::make_shared<const platform::File>(std::move(*own));
    } else {
      auto f = j.openFile();
      if (!f.ok()) {
        local = true;
        return f.error();
      }
      file = std::move(*f);
      // A whole file is hashed while it streams when its first bytes were hashed too.
      if (from == 0) {
        j.sum.emplace();
        j.summed = 0;
      } else if (j.sum && j.summed != from) {
        j.sum.reset();
      }
    }
    out = {file.get(), t.off + from};
    return base::Error();
  };

  auto onBody = [&](std::string_view piece) -> base::Error {
    if (piece.empty()) return base::Error();
    const auto k = static_cast<int64_t>(piece.size());
    watched->Bytes(k);
    if (got + k > want) {
      fault = MirrorFault::kRange;
      return base::Errorf("сервер прислал лишние данные");
    }
    // The task's context, not the request's: a long sleep here is the limit working, which
    // the watch counts neither as silence nor as slowness of the mirror.
    if (d.Limiter != nullptr) {
      watched->Paused();
      base::Error err = d.Limiter->Wait(ctx, k);
      watched->Resumed();
      if (!err.ok()) return err;
    }
    if (base::Error err = put(piece); !err.ok()) return err;
    bytesDone.fetch_add(k, std::memory_order_relaxed);
    got += k;
    // Without a declared length the host may send more; what is needed is here.
    if (got == want && !declared) return net::ErrStopBody;
    return base::Error();
  };

  base::Error err;
  // Nothing to ask for when an earlier attempt wrote every byte and failed only after.
  if (want > 0) {
    auto resp = d.Client.Get(reqCtx, req, onHeaders, onBody);
    if (!resp.ok()) {
      err = resp.error();
    } else if (got < want) {
      err = net::ErrUnexpectedEOF;
    }
  }
  // What arrived before a failure is good data: kept, so the next attempt goes on from it.
  int64_t kept = out.f != nullptr ? out.off - (t.off + from) : 0;
  if (err.ok() && !j.ranged) {
    std::string digest;
    if (j.sum && j.summed == t.n) {
      digest = j.sum->HexDigest();
      j.sum.reset();
    } else if (auto sum = HashFile(ctx, j.part(), nullptr); sum.ok()) {
      digest = std::move(*sum);  // begun in an earlier run: hashed from disk
    } else {
      err = sum.error();
      local = true;
    }
    if (err.ok() && digest != j.e.SHA256) {
      err = base::Errorf("контрольная сумма не совпала");
      fault = MirrorFault::kContent;
      // Nothing of it can be trusted: the next attempt starts from the first byte.
      if (base::Error cleared = j.restart(); !cleared.ok()) err = cleared;
      bytesDone.fetch_sub(from, std::memory_order_relaxed);
      kept = 0;
    }
  }
  file.reset();
  // Only the watch cancels the request context before this point; judged after the context
  // is released, every failure would look like one of its verdicts.
  if (!err.ok() && ctx.Err().ok()) {
    if (auto verdict = watched->verdict(); verdict && !reqCtx.Err().ok()) {
      fault = verdict;
      err = watched->verdictError();
    } else if (!fault && !local) {
      fault = transportFault(err);
    }
    if (fault) watched->Failed(*fault, err);
  } else if (err.ok()) {
    watched->Succeeded();
  }
  watched.reset();
  cancelReq();
  return {got, kept, err};
}

}  // namespace updater
