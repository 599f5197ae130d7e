// ZV_OTS_Vesk_WatchEndpoint: the read-only HTTP endpoint of one ORB's
// transaction service. Paths (GET and HEAD only; anything else 404 or 405):
//   /                     the status page (ZV_OTS_Vesk_StatusPage)
//   /metrics              the Prometheus exposition (ZV_OTS_Vesk_MetricsExposition)
//   /transactions         everything as JSON (ZV_OTS_Vesk_TransactionsJson)
//   /transactions/OTID    one transaction as JSON, OTID percent-encoded; 404 if
//                         it is neither live nor among the recent outcomes
// It only ever reads the watch (a snapshot for the page and the list, the
// metrics alone for /metrics, one lookup by otid for /transactions/OTID):
// nothing over HTTP can create, change or complete a transaction.
#ifndef ZV_HTTP_WATCH_ENDPOINT_H
#define ZV_HTTP_WATCH_ENDPOINT_H

#include <memory>
#include <string>

#include "http/HttpServer.h"
#include "watch/TransactionWatch.h"

class ZV_OTS_Vesk_WatchEndpoint {
 public:
  // Live transactions shown on the page and in /transactions (the oldest).
  static constexpr std::size_t kPageLive = 500;
  static constexpr std::size_t kListLive = 1000;

  // Shares `watch`; `title` heads the page. Listens nowhere yet.
  ZV_OTS_Vesk_WatchEndpoint(std::shared_ptr<const ZV_OTS_Vesk_TransactionWatch> watch,
                            ZV_OTS_Vesk_HttpAddress address, std::string title,
                            ZV_OTS_Vesk_HttpLimits limits = {});
  // Listens and serves; throws ZV_OTS_Vesk_HttpServer::StartError.
  void start() { m_server.start(); }
  // Stops serving (idempotent); also done by the destructor.
  void stop() { m_server.stop(); }
  // HOST:PORT served, after start().
  std::string address() const { return m_server.address(); }

  // The answer to one request (also for tests without a socket).
  ZV_OTS_Vesk_HttpResponse handle(const ZV_OTS_Vesk_HttpRequest& request) const;

 private:
  const std::shared_ptr<const ZV_OTS_Vesk_TransactionWatch> m_watch;
  const std::string m_title;
  ZV_OTS_Vesk_HttpServer m_server;  // last: stopped before the rest goes
};

#endif
