/*
 * Pins down how a failed transfer or an HTTP status becomes an error with a fixed text and a kind.
 * Most cases are built by hand from curl codes and system error numbers, so they need no network,
 * and one real refused connection shows that the client fills in the same details. Both the text
 * and the kind are contracts: a changed word breaks those who match the text, a changed kind those
 * who decide by base::Is.
 */
#include "net/transport_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "support/fake_host.h"

namespace net {
namespace {

// The text people and scripts read, and the kind callers decide by (nullptr: none). A kind
// that narrows another (a name not found is an unreachable host) answers to both.
TEST(TransportErrorText, KeepsTheFragmentsCallersMatch) {
  struct Case {
    TransportFailure f;
    std::string_view want;
    // The default lets a row leave the kind out, as the redirect row does; such an error must
    // answer to none of the kinds.
    const base::Error* kind = nullptr;
  };
  // The two time-out rows share code, host and port and differ in the address and the flag: one
  // reads as a dial that never connected, the other as a request that ran too long. An IPv6
  // address gets brackets, so that its colons stay apart from the port's.
  const Case cases[] = {
      {{CURLE_COULDNT_RESOLVE_HOST, "updates.example", 443, "", 0, false, "x"},
       "dial tcp: lookup updates.example: no such host",
       &ErrNoSuchHost},
      {{CURLE_COULDNT_CONNECT, "localhost", 80, "127.0.0.1", ECONNREFUSED, false, ""},
       "dial tcp 127.0.0.1:80: connect: connection refused",
       &ErrRefused},
      {{CURLE_COULDNT_CONNECT, "h", 8080, "::1", ECONNREFUSED, false, ""},
       "dial tcp [::1]:8080: connect: connection refused",
       &ErrRefused},
      {{CURLE_COULDNT_CONNECT, "h", 80, "10.0.0.1", ENETUNREACH, false, ""},
       "dial tcp 10.0.0.1:80: connect: network is unreachable",
       &ErrUnreachable},
      // Winsock codes, as curl reports them on Windows.
      {{CURLE_COULDNT_CONNECT, "h", 80, "10.0.0.1", 10061, false, ""},
       "dial tcp 10.0.0.1:80: connect: connection refused",
       &ErrRefused},
      {{CURLE_COULDNT_CONNECT, "h", 80, "10.0.0.1", 10065, false, ""},
       "dial tcp 10.0.0.1:80: connect: no route to host",
       &ErrUnreachable},
      {{CURLE_RECV_ERROR, "h", 80, "10.0.0.1", 10054, true, ""},
       "read tcp 10.0.0.1:80: connection reset by peer",
       &ErrConnectionLost},
      {{CURLE_OPERATION_TIMEDOUT, "h", 443, "", 0, false, ""},
       "dial tcp h:443: i/o timeout",
       &ErrConnectTimedOut},
      {{CURLE_OPERATION_TIMEDOUT, "h", 443, "1.2.3.4", 0, true, ""},
       "request timed out",
       &ErrTimedOut},
      {{CURLE_PARTIAL_FILE, "h", 80, "", 0, true, "x"}, "unexpected EOF", &ErrConnectionLost},
      {{CURLE_SSL_CONNECT_ERROR, "h", 443, "", 0, false, "alert"},
       "tls handshake failed: alert",
       &ErrTLS},
      {{CURLE_PEER_FAILED_VERIFICATION, "h", 443, "", 0, false, "self-signed"},
       "tls: failed to verify certificate: self-signed",
       &ErrCertificate},
      {{CURLE_TOO_MANY_REDIRECTS, "h", 443, "", 0, true, ""}, "stopped after too many redirects"},
  };
  // Each row is tested against the full list, so an error that answers to a kind it should not
  // have fails as well. A new kind has to be added here to be covered.
  const base::Error* kinds[] = {&ErrUnreachable, &ErrNoSuchHost, &ErrConnectTimedOut,
                                &ErrRefused,     &ErrTimedOut,   &ErrConnectionLost,
                                &ErrTLS,         &ErrCertificate};
  // The relation runs one way: a name not found is also unreachable, but an unreachable host is
  // not a name not found. A connect time-out counts as unreachable and not as ErrTimedOut.
  auto narrows = [](const base::Error* k, const base::Error* wide) {
    return k == wide ||
           (wide == &ErrUnreachable && (k == &ErrNoSuchHost || k == &ErrConnectTimedOut));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TransportErrorText(c.f), c.want);
    base::Error err = TransportError(c.f);
    EXPECT_EQ(err.text(), c.want);
    for (const base::Error* k : kinds) {
      EXPECT_EQ(base::Is(err, *k), c.kind != nullptr && narrows(c.kind, k)) << k->text();
    }
  }
}

TEST(StatusError, NamesTheStatusAndItsKind) {
  struct Case {
    int status;
    const base::Error* kind;
  };
  // 401 and 403 share a kind, as do 404 and 410, and 599 tests the top of the 5xx range. 416 and
  // 302 have text but no kind.
  const Case cases[] = {{401, &ErrForbidden},   {403, &ErrForbidden},   {404, &ErrNotFound},
                        {410, &ErrNotFound},    {500, &ErrServerFault}, {503, &ErrServerFault},
                        {599, &ErrServerFault}, {416, nullptr},         {302, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    base::Error err = StatusError(c.status);
    EXPECT_EQ(err.text(), fmt::format("HTTP {}", c.status));
    for (const base::Error* k : {&ErrForbidden, &ErrNotFound, &ErrServerFault}) {
      // For a null kind the comparison is false for all three, so 416 must match none of them.
      EXPECT_EQ(base::Is(err, *k), k == c.kind) << k->text();
    }
  }
}

TEST(TransportErrorText, RefusedConnectionReadsAsDialError) {
  Client client;
  // Nothing listens on this port, so the system itself refuses the connection and supplies the
  // error number.
  int port = test::ClosedLoopbackPort();
  auto resp = client.Get(base::Context::Background(),
                         {fmt::format("http://127.0.0.1:{}/x", port), {}}, nullptr, nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
  EXPECT_TRUE(base::Is(resp.error(), ErrRefused));
}

}  // namespace
}  // namespace net
