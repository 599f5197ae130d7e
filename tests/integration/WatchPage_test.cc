// The status page in headless Chromium (Debian's chromium): the DOM it
// renders lists the live transactions by otid, with a screenshot kept for a
// person to look at; once they complete, the page lists them under the
// recent outcomes with their outcome.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

const char* const kChromium = "/usr/bin/chromium";

class WatchPage : public ServiceFixture {
 protected:
  // Chromium, headless, on a profile of its own, nothing fetched but `url`;
  // `mode` is --dump-dom or --screenshot=FILE. Returns its standard output.
  std::string chromium(const std::string& mode, const std::string& url) {
    std::vector<std::string> args{"--headless",
                                  "--no-sandbox",  // tests run as root in CI
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-sync",
                                  "--disable-component-update",
                                  "--user-data-dir=" + profile.path(),
                                  "--window-size=1280,900",
                                  mode,
                                  url};
    ChildProcess browser(kChromium, args, profile.file("chromium.log"));
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = browser.read_line(left);
      if (!line) break;
      out += *line + "\n";
    }
    if (!browser.wait(seconds(30))) browser.kill();
    return out;
  }

  // The part of `dom` between the element with id `id` and its table's end.
  static std::string table(const std::string& dom, const std::string& id) {
    const std::size_t start = dom.find("id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    return dom.substr(start, dom.find("</table>", start) - start);
  }
  // The table row of `table_text` that holds `otid`, "" if none.
  static std::string row(const std::string& table_text, const std::string& otid) {
    const std::size_t at = table_text.find(">" + otid + "<");
    if (at == std::string::npos) return "";
    const std::size_t begin = table_text.rfind("<tr", at);
    return table_text.substr(begin, table_text.find("</tr>", at) - begin);
  }

  TempDir profile;
};

TEST_F(WatchPage, ListsLiveTransactionsThenTheirOutcomes) {
  ZV_REQUIRE_PROGRAM(kChromium);
  start_service({"--http", "127.0.0.1:0"});
  const std::string url = server().http();

  std::vector<CosTransactions::Control_var> controls;
  std::vector<std::string> otids;
  for (int i = 0; i < 3; ++i) {
    controls.emplace_back(factory()->create(i == 2 ? 0 : 300));
    CosTransactions::Coordinator_var k = controls.back()->get_coordinator();
    CORBA::String_var name = k->get_transaction_name();
    otids.emplace_back(name.in());
    if (i == 0) {
      CosTransactions::Resource_var r = resource("r");
      CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
    }
  }

  const std::string live_dom = chromium("--dump-dom", url);
  const std::string live = table(live_dom, "live");
  ASSERT_FALSE(live.empty()) << live_dom;
  for (const std::string& otid : otids) EXPECT_NE(row(live, otid), "") << otid;
  // Oldest first.
  EXPECT_LT(live.find(otids[0]), live.find(otids[1]));
  EXPECT_LT(live.find(otids[1]), live.find(otids[2]));
  EXPECT_NE(row(live, otids[0]).find("<td>yes</td>"), std::string::npos);  // has its resource

  // A picture of the page with the live transactions, for a person.
  const std::string shot = profile.file("live.png");
  chromium("--screenshot=" + shot, url);
  ASSERT_TRUE(std::filesystem::exists(shot)) << read_file(profile.file("chromium.log"));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  const std::string kept = program_path("../watch-page-live.png");
  std::filesystem::copy_file(shot, kept, std::filesystem::copy_options::overwrite_existing);
  std::printf("screenshot: %s\n", kept.c_str());

  {
    CosTransactions::Terminator_var t = controls[0]->get_terminator();
    t->commit(true);
  }
  {
    CosTransactions::Terminator_var t = controls[1]->get_terminator();
    t->rollback();
  }
  {
    CosTransactions::Coordinator_var k = controls[2]->get_coordinator();
    k->rollback_only();
    CosTransactions::Terminator_var t = controls[2]->get_terminator();
    EXPECT_THROW(t->commit(false), CORBA::TRANSACTION_ROLLEDBACK);
  }

  const std::string done_dom = chromium("--dump-dom", url);
  EXPECT_EQ(table(done_dom, "live"), "");
  EXPECT_NE(done_dom.find("id=\"no-live\""), std::string::npos);
  const std::string recent = table(done_dom, "recent");
  ASSERT_FALSE(recent.empty()) << done_dom;
  const char* outcomes[] = {">committed<", ">rolled_back (call)<", ">rolled_back (failure)<"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(otids[i]);
    EXPECT_NE(row(recent, otids[i]).find(outcomes[i]), std::string::npos) << row(recent, otids[i]);
  }
  EXPECT_NE(row(recent, otids[2]).find("marked rollback-only"), std::string::npos);
  const std::string shot2 = profile.file("done.png");
  chromium("--screenshot=" + shot2, url);
  if (std::filesystem::exists(shot2)) {
    std::filesystem::copy_file(shot2, program_path("../watch-page-done.png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
