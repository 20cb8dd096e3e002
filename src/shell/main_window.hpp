#pragma once
// Operations on the one window, callable from any thread.

#include <memory>
#include <string>

#include "platform/app.hpp"
#include "platform/result.hpp"
#include "url/url.hpp"

namespace varnel {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kLocalPageHost = "varnel.localhost";

std::shared_ptr<platform::Window> main_window(platform::App& app);
// http://varnel.localhost/index.html, with "?stay=1" when stay is set.
url::Url status_page_url(bool stay);
// Loads the URL into the main window: during the call on the main thread, posted otherwise.
void navigate_main_window(platform::App& app, url::Url url);
// Loads the hub address into the main window; the URL parser's message when it is not a URL.
Result<void> open_hub(platform::App& app);
// Unminimizes, shows and focuses the main window.
void show_main_window(platform::App& app);

}  // namespace varnel
