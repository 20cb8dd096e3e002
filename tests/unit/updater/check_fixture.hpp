#pragma once
// The shared set-up of the update-check tests: a data folder, the local HTTPS update host with
// its CA trusted, no proxy variables, and a fake application with its tray item.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.hpp"
#include "support/fake_app.hpp"
#include "update_host.hpp"
#include "updater/install.hpp"
#include "updater/update_check.hpp"

namespace varnel {
namespace fs = std::filesystem;
using testing::ScopedEnv;

inline constexpr const char* kFirstItemText = "업데이트 확인";
inline constexpr const char* kCouldNotCheck = "업데이트를 확인하지 못했습니다: ";
inline constexpr const char* kDamaged = "받은 파일이 손상되었습니다. 나중에 다시 해 주세요.";
inline constexpr const char* kOffered = "업데이트 0.1.7 설치 (다시 시작)";

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Every variable that could route a request elsewhere, cleared for the test.
struct CleanNetworkEnv {
  ScopedEnv all{"ALL_PROXY", std::nullopt}, all_lower{"all_proxy", std::nullopt};
  ScopedEnv https{"HTTPS_PROXY", std::nullopt}, https_lower{"https_proxy", std::nullopt};
  ScopedEnv http{"HTTP_PROXY", std::nullopt}, http_lower{"http_proxy", std::nullopt};
  ScopedEnv no{"NO_PROXY", std::nullopt}, no_lower{"no_proxy", std::nullopt};
};

class UpdateCheckTest : public ::testing::Test {
 public:
  UpdateCheckTest() {
    set_relaunch_waits_for_exit(false);  // this process outlives every install it makes
    item_ = std::make_shared<testing::FakeMenuItem>("update", kFirstItemText, false);
    app_.update_item().item = item_;
    installer_ = "#!/bin/sh\n# fixture installer\nexit 0\n";
    host_.put("/files/setup", installer_);
  }

  std::string manifest(const std::string& version, const std::string& sha256,
                       const std::string& url) const {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha256 + "\"}";
  }
  // The manifest offers the fixture installer, with its digest unless one is given.
  void offer(const std::string& version, std::optional<std::string> sha256 = std::nullopt,
             std::optional<std::string> url = std::nullopt) const {
    host_.put("/download/latest.json",
              manifest(version, sha256.value_or(platform::sha256_hex(installer_)),
                       url.value_or(host_.url("/files/setup"))));
  }

  fs::path updates() const { return data_.path() / "updates"; }

  // A silent check, which must show nothing, then an interactive one; the latter's texts.
  std::vector<std::string> check_both_ways() {
    check_for_update(app_, false);
    EXPECT_TRUE(app_.dialogs().empty()) << "a silent check showed " << app_.dialogs()[0].text;
    check_for_update(app_, true);
    std::vector<std::string> texts;
    for (const auto& dialog : app_.dialogs()) {
      EXPECT_EQ(dialog.title, "Varnel");
      texts.push_back(dialog.text);
    }
    return texts;
  }

  testing::TempDir data_{"varnel data"};
  CleanNetworkEnv network_;
  testing::UpdateHost host_;
  ScopedEnv data_env_{"VARNEL_DATA_DIR", data_.path().string()};
  ScopedEnv host_env_{"VARNEL_UPDATE_HOST", host_.authority()};
  ScopedEnv ca_env_{"SSL_CERT_FILE", testing::TestCertificates::get().ca.string()};
  testing::FakeApp app_;
  std::shared_ptr<testing::FakeMenuItem> item_;
  std::string installer_;
};

}  // namespace varnel
