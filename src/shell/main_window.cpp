#include "shell/main_window.hpp"

#include "shell/failure.hpp"
#include "shell/settings.hpp"

namespace varnel {

std::shared_ptr<platform::Window> main_window(platform::App& app) {
  return app.window(kMainWindowLabel);
}

url::Url status_page_url(bool stay) {
  std::string text = std::string("http://") + kLocalPageHost + "/index.html";
  if (stay) text += "?stay=1";
  auto parsed = url::parse(text);
  if (!parsed) end_with_unrecoverable_failure("start page url");
  return std::move(*parsed.url);
}

void navigate_main_window(platform::App& app, url::Url url) {
  auto window = main_window(app);
  if (!window) return;
  app.post([window, href = url.href()] { window->load_url(href); });
}

Result<void> open_hub(platform::App& app) {
  auto parsed = url::parse(hub_url());
  if (!parsed) return fail(parsed.error);
  navigate_main_window(app, std::move(*parsed.url));
  return {};
}

void show_main_window(platform::App& app) {
  auto window = main_window(app);
  if (!window) return;
  app.post([window] { window->unminimize(); });
  app.post([window] { window->show(); });
  app.post([window] { window->focus(); });
}

}  // namespace varnel
