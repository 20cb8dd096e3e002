#pragma once
// The one-time start-up step run on the main thread once the main window exists: the tray menu,
// the tray icon and the start-up branch (install a pending update, or open the hub when the
// runner is configured, start the runner and the periodic update check).

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel {

// The tray menu's item ids and texts.
inline constexpr const char* kTrayOpenId = "open";
inline constexpr const char* kTrayStatusId = "status";
inline constexpr const char* kTrayAutostartId = "autostart";
inline constexpr const char* kTrayUpdateId = "update";
inline constexpr const char* kTrayQuitId = "quit";

inline constexpr const char* kTrayOpenText = "Varnel 열기";
inline constexpr const char* kTrayStatusText = "PC 연결 상태";
inline constexpr const char* kTrayAutostartText = "로그인할 때 실행";
inline constexpr const char* kTrayUpdateText = "업데이트 확인";
inline constexpr const char* kTrayQuitText = "종료";

inline constexpr const char* kTrayIconId = "varnel";

// An error (a menu entry or the tray icon the platform could not make, the missing window icon
// "app icon", no thread for the update check) ends the start-up.
Result<void> setup_app(platform::App& app);

}  // namespace varnel
