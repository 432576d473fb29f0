// The application's own pages, from the compiled-in front end, served by the real shell with the
// application context's serving rule and policy: every page loads with the bridge, its module
// scripts run, and no policy violation or load error fires.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "context/shell_context.hpp"
#include "lumarel/testing/webshell/interface.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "webshell/gtk.hpp"

namespace webshell {
namespace {

// Watches the page from the document's start; start-up scripts are not subject to its policy.
constexpr const char* kWatch = R"JS(
(() => {
  const seen = { violations: [], errors: [] };
  document.addEventListener('securitypolicyviolation',
    (e) => seen.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => {
    const t = e.target;
    seen.errors.push(t && t !== window ? (t.src || t.href || t.tagName) : String(e.message));
  }, true);
  window.addEventListener('load', () => setTimeout(() => {
    window.__LM_BRIDGE.invoke('report', {
      page: location.pathname,
      violations: seen.violations,
      errors: seen.errors,
      modules: document.querySelectorAll('script[type=module]').length,
      styled: document.styleSheets.length,
    });
  }, 800));
})();
)JS";

TEST(GtkAppPages, EveryPageLoadsUnderThePolicy) {
  auto files = lumarel_lib::EmbeddedFiles::built_in();
  std::vector<std::string> pages;
  for (auto& f : files.iterate()) {
    std::string key(f.key);
    if (key.size() > 5 && key.substr(key.size() - 5) == ".html") pages.push_back(key.substr(1));
  }
  ASSERT_FALSE(pages.empty());

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> reports;
  auto context = lumarel_lib::shell_context(lumarel_lib::run::inner(files));
  auto app = Builder(gtk::make_backend())
                 .invoke_handler([&](const App&, Invoke& call) {
                   if (call.command != "report") return false;  // the pages' own commands: not here
                   {
                     std::lock_guard g(mutex);
                     reports.push_back(call.args);
                   }
                   cv.notify_all();
                   call.resolver.resolve(nullptr);
                   return true;
                 })
                 .build(context);
  ASSERT_TRUE(app) << app.error();
  int code = testing::run_body(*app, [&](const App& a) {
    // Each page in a window whose label the capability covers.
    const char* labels[] = {"main", "welcome", "island-0", "overlay-0"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
      std::string label = i < 4 ? labels[i] : "overlay-" + std::to_string(i);
      auto w =
          WebviewWindowBuilder(a, label, pages[i]).inner_size(480, 400).initialization_script(kWatch).build();
      ASSERT_TRUE(w) << w.error();
    }
    std::unique_lock lk(mutex);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(90), [&] { return reports.size() >= pages.size(); }))
        << reports.size() << " of " << pages.size() << " pages reported";
    for (auto& r : reports) {
      SCOPED_TRACE(r.dump());
      EXPECT_EQ(r["violations"], Json::array());
      EXPECT_EQ(r["errors"], Json::array());
      EXPECT_GE(r["modules"].get<int>(), 1);
      EXPECT_GE(r["styled"].get<int>(), 1);
    }
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace webshell
