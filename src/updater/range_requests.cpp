// The HTTP side of the downloader: the range probe, one attempt at a task, and the retry
// loop that spreads a task's attempts over the mirrors.

#include <cstring>
#include <optional>

#include "updater/download_internal.h"
#include "updater/downloader.h"
#include "updater/sha256.h"

namespace updater {

namespace {

constexpr std::string_view userAgent = "AshfenRook-Launcher";
// A host that ignores "Range" may send a whole large file to the probe.
constexpr int64_t probeReadLimit = 64 * 1024;

}  // namespace

const base::Error errStall = base::Error::New("соединение зависло (нет данных)");

offsetWriter::written offsetWriter::Write(std::string_view data) {
  if (base::Error err = f->WriteAt(data, off); !err.ok()) return {0, err};
  off += static_cast<int64_t>(data.size());
  return {static_cast<int64_t>(data.size()), base::Error()};
}

bool Downloader::probeRange(const base::Context& ctx, std::string_view remotePath) const {
  net::Request req{Mirrors.URL(0, 0, remotePath),
                   {{"User-Agent", std::string(userAgent)}, {"Range", "bytes=0-0"}}};
  int64_t read = 0;
  auto resp = Client.Get(ctx, req, nullptr, [&](std::string_view piece) {
    read += static_cast<int64_t>(piece.size());
    return read >= probeReadLimit ? net::ErrStopBody : base::Error();
  });
  return resp.ok() && resp->status == 206;
}

base::Error Downloader::runTask(const base::Context& ctx, const task& t,
                                std::string_view defaultRoot, worker& w,
                                std::atomic<int64_t>& bytesDone) const {
  const int start = Mirrors.Start();
  const std::string remote = t.j->e.remote(defaultRoot);
  base::Error last;
  for (int a = 0; a < Opt.Retries; ++a) {
    if (a > 0) {
      if (base::Error err = sleepCtx(ctx, Pause(a)); !err.ok()) return err;
    }
    fetchResult r = fetch(ctx, Mirrors.URL(start, a, remote), t, w, bytesDone);
    if (r.err.ok()) return base::Error();
    bytesDone.fetch_sub(r.got, std::memory_order_relaxed);
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    last = r.err;
  }
  return base::Wrapf(last, "{}: {}", t.j->e.Path, last);
}

fetchResult Downloader::fetch(const base::Context& ctx, const std::string& url, const task& t,
                              worker& w, std::atomic<int64_t>& bytesDone) const {
  job& j = *t.j;
  // Cancelled alone by the stall timer, so a silent connection ends without ending ctx.
  auto [reqCtx, cancelReq] = base::WithCancel(ctx);
  w.stall.arm(cancelReq);

  net::Request req{url, {{"User-Agent", std::string(userAgent)}}};
  if (j.ranged) {
    req.headers.push_back({"Range", fmt::format("bytes={}-{}", t.off, t.off + t.n - 1)});
  }
  const int wantStatus = j.ranged ? 206 : 200;

  std::shared_ptr<const platform::File> shared;  // a ranged job's part file, borrowed
  platform::File whole;                          // a whole file's own part file
  std::optional<Sha256> sum;
  offsetWriter out;
  size_t buffered = 0;  // bytes gathered in w.buf, not yet written
  bool declared = false;
  int64_t got = 0;

  auto writeOut = [&](std::string_view data) -> base::Error {
    offsetWriter::written r = out.Write(data);
    if (!r.err.ok()) return base::Wrapf(r.err, "ошибка записи на диск: {}", r.err);
    if (sum) sum->Update(data.data(), data.size());
    return base::Error();
  };
  auto flush = [&]() -> base::Error {
    if (buffered == 0) return base::Error();
    const size_t n = buffered;
    buffered = 0;
    return writeOut({w.buf.get(), n});
  };
  // Pieces from the network are often a single TLS record; gathering them saves most of
  // the write calls on a transfer of many gigabytes.
  auto put = [&](std::string_view piece) -> base::Error {
    if (buffered + piece.size() > worker::bufferSize) {
      if (base::Error err = flush(); !err.ok()) return err;
    }
    if (piece.size() >= worker::bufferSize) return writeOut(piece);
    std::memcpy(w.buf.get() + buffered, piece.data(), piece.size());
    buffered += piece.size();
    return base::Error();
  };

  auto onHeaders = [&](const net::Response& r) -> base::Error {
    if (r.status != wantStatus) return base::Errorf("HTTP {}", r.status);
    if (r.contentLength >= 0 && r.contentLength != t.n) {
      return base::Errorf("неверный размер ответа: {} вместо {}", r.contentLength, t.n);
    }
    declared = r.contentLength >= 0;
    if (j.ranged) {
      shared = j.file();
      if (!shared) return base::ErrCanceled;
      out = {shared.get(), t.off};
      return base::Error();
    }
    auto f = platform::File::Open(j.part, platform::File::Mode::kCreateTruncate);
    if (!f.ok()) return f.error();
    whole = std::move(*f);
    out = {&whole, 0};
    sum.emplace();
    return base::Error();
  };

  auto onBody = [&](std::string_view piece) -> base::Error {
    if (piece.empty()) return base::Error();
    w.stall.rearm();
    const auto k = static_cast<int64_t>(piece.size());
    if (got + k > t.n) return base::Errorf("сервер прислал лишние данные");
    // The task's context, not the request's: a long sleep here is the limit working, and
    // the stall timer judges it on the next piece.
    if (Limiter != nullptr) {
      if (base::Error err = Limiter->Wait(ctx, k); !err.ok()) return err;
    }
    if (base::Error err = put(piece); !err.ok()) return err;
    bytesDone.fetch_add(k, std::memory_order_relaxed);
    got += k;
    // Without a declared length the host may send more; what is needed is here.
    if (got == t.n && !declared) return net::ErrStopBody;
    return base::Error();
  };

  base::Error err;
  auto resp = Client.Get(reqCtx, req, onHeaders, onBody);
  if (!resp.ok()) {
    err = resp.error();
  } else if (got < t.n) {
    err = net::ErrUnexpectedEOF;
  } else if (err = flush(); err.ok() && !j.ranged) {
    if (err = whole.Close(); err.ok() && sum->HexDigest() != j.e.SHA256) {
      err = base::Errorf("контрольная сумма не совпала");
    }
  }
  if (whole.is_open()) (void)whole.Close();
  shared.reset();
  // Only the stall timer cancels the request context before this point; judged after the
  // context is released, every failure would look like a stall.
  if (!err.ok() && ctx.Err().ok() && !reqCtx.Err().ok()) err = errStall;
  w.stall.stop();
  cancelReq();
  return {got, err};
}

}  // namespace updater
