/*
 * Maps a request path to a rendering of the shared watch. The server calls handle through the
 * lambda given at construction, and handle takes fresh data from the watch for each answer,
 * choosing the renderer and content type by path.
 */
#include "http/WatchEndpoint.h"

#include "http/MetricsExposition.h"
#include "http/StatusPage.h"
#include "http/TransactionsJson.h"

namespace {

const char* const kJson = "application/json";
// Inline styles are the one thing the page may use; scripts, fetches, forms and framing are
// refused by the browser.
const char* const kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

ZV_OTS_Vesk_HttpResponse not_found() {
  ZV_OTS_Vesk_HttpResponse r;
  r.status = 404;
  r.body = "Not Found\n";
  return r;
}

}  // namespace

// The lambda keeps a bare this, so the endpoint must outlive its server's use of it.
ZV_OTS_Vesk_WatchEndpoint::ZV_OTS_Vesk_WatchEndpoint(
    std::shared_ptr<const ZV_OTS_Vesk_TransactionWatch> watch, ZV_OTS_Vesk_HttpAddress address,
    std::string title, ZV_OTS_Vesk_HttpLimits limits)
    : m_watch(std::move(watch)),
      m_title(std::move(title)),
      m_server(std::move(address), [this](const ZV_OTS_Vesk_HttpRequest& r) { return handle(r); },
               limits) {}

ZV_OTS_Vesk_HttpResponse ZV_OTS_Vesk_WatchEndpoint::handle(
    const ZV_OTS_Vesk_HttpRequest& request) const {
  const std::string& path = request.path;
  ZV_OTS_Vesk_HttpResponse r;
  if (path == "/metrics") {
    r.content_type = ZV_OTS_Vesk_MetricsExposition::CONTENT_TYPE;
    r.body = ZV_OTS_Vesk_MetricsExposition::render(m_watch->metrics());
  } else if (path == "/") {
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.body = ZV_OTS_Vesk_StatusPage::render(m_watch->snapshot(kPageLive), m_title);
  } else if (path == "/transactions") {
    r.content_type = kJson;
    // "/transactions/" is 14 characters, so the prefix alone falls through to the plain 404, while
    // "/transactions/ab" looks up "ab".
    r.body = ZV_OTS_Vesk_TransactionsJson::all(m_watch->snapshot(kListLive));
  } else if (path.rfind("/transactions/", 0) == 0 && path.size() > 14) {
    std::optional<std::string> one = ZV_OTS_Vesk_TransactionsJson::one(m_watch->find(path.substr(14)));
    if (!one) {
      // Keeps the 404 status but swaps the text body for JSON, as clients of this path expect.
      r = not_found();
      r.content_type = kJson;
      r.body = "{\"error\": \"no such transaction among the live and recent ones\"}\n";
      return r;
    }
    r.content_type = kJson;
    r.body = std::move(*one);
  } else {
    return not_found();
  }
  return r;
}
