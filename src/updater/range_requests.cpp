// The HTTP side of the downloader: the range probe, one attempt at a task, and the retry
// loop that spreads a task's attempts over the mirrors.

#include "updater/range_requests.h"

#include <optional>

#include "net/errors.h"
#include "updater/hash_cache.h"
#include "updater/sha256.h"

namespace updater {

namespace {

constexpr std::string_view userAgent = "AshfenRook-Launcher";
// A host that ignores "Range" may send a whole large file to the probe.
constexpr int64_t probeReadLimit = 64 * 1024;

}  // namespace

const base::Error errStall = base::Error::Wrap("соединение зависло (нет данных)", net::ErrTimedOut);

offsetWriter::written offsetWriter::Write(std::string_view data) {
  if (base::Error err = f->WriteAt(data, off); !err.ok()) return {0, err};
  off += static_cast<int64_t>(data.size());
  return {static_cast<int64_t>(data.size()), base::Error()};
}

probed probeRange(const Downloader& d, const base::Context& ctx, std::string_view remotePath) {
  net::Request req{d.Mirrors.URL(0, 0, remotePath),
                   {{"User-Agent", std::string(userAgent)}, {"Range", "bytes=0-0"}}};
  int64_t read = 0;
  auto resp = d.Client.Get(ctx, req, nullptr, [&](std::string_view piece) {
    read += static_cast<int64_t>(piece.size());
    return read >= probeReadLimit ? net::ErrStopBody : base::Error();
  });
  if (!resp.ok()) return {};
  return {resp->status == 206, resp->version == 20};
}

base::Error runTask(const Downloader& d, const base::Context& ctx, const task& t,
                    std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone) {
  const int start = d.Mirrors.Start();
  const std::string remote = t.j->e.remote(defaultRoot);
  base::Error last;
  for (int a = 0; a < d.Opt.Retries; ++a) {
    if (a > 0) {
      if (base::Error err = sleepCtx(ctx, d.Pause(a)); !err.ok()) return err;
    }
    fetchResult r = fetch(d, ctx, d.Mirrors.URL(start, a, remote), t, w, bytesDone);
    if (r.err.ok()) return base::Error();
    // What reached the part file stays counted: the next attempt starts after it.
    bytesDone.fetch_sub(r.got - r.kept, std::memory_order_relaxed);
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    last = r.err;
  }
  return base::Wrapf(last, "{}: {}", t.j->e.Path, last);
}

fetchResult fetch(const Downloader& d, const base::Context& ctx, const std::string& url,
                  const task& t, worker& w, std::atomic<int64_t>& bytesDone) {
  job& j = *t.j;
  const int idx = std::max(t.idx, 0);
  // Bytes of the task already in the part file, from earlier attempts or an earlier run.
  int64_t from = j.have(idx);

  // Cancelled alone by the stall timer, so a silent connection ends without ending ctx.
  auto [reqCtx, cancelReq] = base::WithCancel(ctx);
  w.stall.arm(cancelReq);

  net::Request req{url, {{"User-Agent", std::string(userAgent)}}};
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
    if (!r.err.ok()) return base::Wrapf(r.err, "ошибка записи на диск: {}", r.err);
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

  auto onHeaders = [&](const net::Response& r) -> base::Error {
    if (!j.ranged && from > 0 && r.status == 200) {
      // The host ignored the range: the whole file comes again, from its first byte.
      if (base::Error err = j.restart(); !err.ok()) return err;
      bytesDone.fetch_sub(from, std::memory_order_relaxed);
      from = 0;
      want = t.n;
    } else if (r.status != (j.ranged || from > 0 ? 206 : 200)) {
      return net::StatusError(r.status);
    }
    if (r.contentLength >= 0 && r.contentLength != want) {
      return base::Errorf("неверный размер ответа: {} вместо {}", r.contentLength, want);
    }
    declared = r.contentLength >= 0;
    if (j.ranged) {
      auto shared = j.file();
      if (!shared) return base::ErrCanceled;
      // The file's chunks arrive at once over several connections: each request writes
      // through a handle of its own, which Windows needs to run the writes in parallel.
      auto own = shared->Reopen();
      if (!own.ok()) return base::Wrapf(own.error(), "ошибка записи на диск: {}", own.error());
      file = std::make_shared<const platform::File>(std::move(*own));
    } else {
      auto f = j.openFile();
      if (!f.ok()) return f.error();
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
    w.stall.rearm();
    const auto k = static_cast<int64_t>(piece.size());
    if (got + k > want) return base::Errorf("сервер прислал лишние данные");
    // The task's context, not the request's: a long sleep here is the limit working, and
    // the stall timer judges it on the next piece.
    if (d.Limiter != nullptr) {
      if (base::Error err = d.Limiter->Wait(ctx, k); !err.ok()) return err;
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
    }
    if (err.ok() && digest != j.e.SHA256) {
      err = base::Errorf("контрольная сумма не совпала");
      // Nothing of it can be trusted: the next attempt starts from the first byte.
      if (base::Error cleared = j.restart(); !cleared.ok()) err = cleared;
      bytesDone.fetch_sub(from, std::memory_order_relaxed);
      kept = 0;
    }
  }
  file.reset();
  // Only the stall timer cancels the request context before this point; judged after the
  // context is released, every failure would look like a stall.
  if (!err.ok() && ctx.Err().ok() && !reqCtx.Err().ok()) err = errStall;
  w.stall.stop();
  cancelReq();
  return {got, kept, err};
}

}  // namespace updater
