// Update checks against a host that stalls, resets, cuts a body short, redirects for ever or
// sends too much: every check fails cleanly, nothing half-downloaded becomes pending, and
// nothing is left running or open.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.hpp"
#include "platform/digest.hpp"
#include "platform/http.hpp"
#include "soak_support.hpp"
#include "updater/release.hpp"
#include "updater/update_check.hpp"

namespace varnel::soak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCouldNotCheck = "업데이트를 확인하지 못했습니다: ";
constexpr const char* kDamaged = "받은 파일이 손상되었습니다. 나중에 다시 해 주세요.";
constexpr const char* kManifest = "/download/latest.json";

struct NoProxy {
  ScopedEnv vars[8] = {{"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                         {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                         {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

class UpdateSoak : public ::testing::Test {
 protected:
  UpdateSoak() {
    item_ = std::make_shared<testing::FakeMenuItem>("update", "업데이트 확인", false);
    app_.update_item().item = item_;
    // A stalled transfer is given up after this long instead of the program's minute.
    set_transfer_stall_timeout(std::chrono::seconds(2));
  }
  ~UpdateSoak() override { set_transfer_stall_timeout(platform::HttpRequest{}.stall_timeout); }

  // The manifest offers 0.1.7 at `installer_path` with the digest of `digest_of`.
  void offer(const std::string& installer_path, const std::string& digest_of) {
    host_.put(kManifest, R"({"version":"0.1.7","url":")" + host_.url(installer_path) +
                             R"(","sha256":")" + platform::sha256_hex(digest_of) + "\"}");
  }

  void expect_nothing_pending() {
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(updates() / "Varnel-setup-0.1.7.exe"));
    EXPECT_FALSE(load_pending_update(app_).has_value());
  }

  fs::path updates() const { return data_.path() / "updates"; }

  TempDir data_{"varnel-soak-data"};
  NoProxy no_proxy_;
  FaultHost host_;
  ScopedEnv data_env_{"VARNEL_DATA_DIR", data_.path().string()};
  ScopedEnv host_env_{"VARNEL_UPDATE_HOST", host_.authority()};
  ScopedEnv ca_env_{"SSL_CERT_FILE", testing::TestCertificates::get().ca.string()};
  testing::FakeApp app_;
  std::shared_ptr<testing::FakeMenuItem> item_;
};

struct HostFault {
  const char* name;
  bool at_manifest;  // otherwise at the installer download
  std::string target;
  // The bytes that do arrive; the manifest names their digest, so that a truncated body taken
  // as whole would pass the verification and be stored.
  std::size_t arriving;
};

TEST_F(UpdateSoak, BrokenTransfersFailCleanlyAndLeaveNothingPending) {
  const std::vector<HostFault> faults = {
      {"manifest stalls mid-body", true, "/stall/40", 0},
      {"installer stalls mid-body", false, "/stall/100000", 100000},
      {"manifest connection reset", true, "/reset/40", 0},
      {"manifest reset before answering", true, "/reset-at-once", 0},
      {"installer connection reset", false, "/reset/100000", 100000},
      {"installer shorter than its Content-Length", false, "/short/200000/100000", 100000},
      {"manifest shorter than its Content-Length", true, "/short/5000/40", 0},
      {"manifest redirects in a loop", true, "/loop", 0},
      {"installer redirects in a loop", false, "/loop", 0},
      {"manifest of 300 MiB", true, "/chunked/314572800", 0},
  };
  // A first check settles what lives for the whole process (TLS and resolver state).
  host_.fault(kManifest, "/loop");
  check_for_update(app_, false);
  host_.fault(kManifest, "");
  Footprint baseline = footprint();

  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const auto start = Clock::now();
    const std::size_t dialogs_before = app_.dialogs().size();
    host_.fault(kManifest, fault.at_manifest ? fault.target : "");
    offer(fault.at_manifest ? "/files/setup" : fault.target, pattern_bytes(fault.arriving));
    host_.put("/files/setup", "#!/bin/sh\nexit 0\n");

    // The silent and the interactive check side by side; only the interactive one speaks.
    std::thread silent([&] { check_for_update(app_, false); });
    check_for_update(app_, true);
    silent.join();
    auto dialogs = app_.dialogs();
    ASSERT_EQ(dialogs.size(), dialogs_before + 1);
    const std::string text = dialogs.back().text;
    EXPECT_EQ(dialogs.back().title, "Varnel");
    if (fault.at_manifest) {
      EXPECT_EQ(text.rfind(kCouldNotCheck, 0), 0u) << text;
    } else {
      // The transfer's own failure, not the digest's.
      EXPECT_NE(text, kDamaged);
      EXPECT_NE(text.find("for url"), std::string::npos) << text;
    }
    expect_nothing_pending();
    EXPECT_EQ(item_->text(), "업데이트 확인");
    Footprint after = settle(baseline, std::chrono::seconds(30));
    expect_back_to(baseline, after);
    report(std::string(fault.name) + ": silent + interactive in " +
           std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) + " s, \"" +
           text.substr(0, 160) + "\", fds " + std::to_string(baseline.descriptors) + " -> " +
           std::to_string(after.descriptors) + ", threads " + std::to_string(baseline.threads) +
           " -> " + std::to_string(after.threads));
  }
}

// An installer body of 300 MiB is refused at the 200 MiB limit, with no more than that held.
TEST_F(UpdateSoak, OversizedInstallerIsRefusedAtTheLimit) {
  host_.fault(kManifest, "/loop");
  check_for_update(app_, false);
  host_.fault(kManifest, "");
  Footprint baseline = footprint();
  for (const char* path : {"/big/314572800", "/chunked/314572800"}) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(path) + (interactive ? " interactive" : " silent"));
      offer(path, pattern_bytes(1));
      const std::size_t dialogs_before = app_.dialogs().size();
      const long rss_before = rss_kib();
      const bool peak_reset = reset_peak_rss();
      const auto start = Clock::now();
      check_for_update(app_, interactive);
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      const long peak = peak_reset ? peak_rss_kib() : -1;
      const long rss_after = rss_kib();
      if (interactive) {
        ASSERT_FALSE(app_.dialogs().empty());
        const std::string text = app_.dialogs().back().text;
        EXPECT_NE(text.find("response body too large"), std::string::npos) << text;
        EXPECT_NE(text.find("209715200"), std::string::npos) << text;
      } else {
        EXPECT_EQ(app_.dialogs().size(), dialogs_before);
      }
      expect_nothing_pending();
      const long growth_mib = peak_reset ? (peak - rss_before) / 1024 : -1;
      if (!kSanitized && peak_reset) {
        // An announced length lets the buffer be sized once, so only the 200 MiB that pass the
        // limit are held. A chunked body grows by doubling: the last copy briefly holds 128 MiB
        // twice. A body held past the limit, or whole, would be far above either.
        const bool announced = std::string_view(path).rfind("/big/", 0) == 0;
        EXPECT_LT(growth_mib, announced ? 230 : 300);
        EXPECT_LT((rss_after - rss_before) / 1024, 50) << "the refused body is still held";
      }
      Footprint after = settle(baseline, std::chrono::seconds(30));
      expect_back_to(baseline, after);
      report(
          std::string("installer ") + path + (interactive ? " interactive" : " silent") +
          ": refused in " + std::to_string(took) + " s, peak RSS +" + std::to_string(growth_mib) +
          " MiB, RSS after +" + std::to_string((rss_after - rss_before) / 1024) + " MiB, fds " +
          std::to_string(baseline.descriptors) + " -> " + std::to_string(after.descriptors) +
          ", threads " + std::to_string(baseline.threads) + " -> " + std::to_string(after.threads));
    }
  }
}

// A body that cannot be held at all (the address space is used up) fails the check like any other
// broken transfer; the allocation failure never unwinds through the HTTP library.
TEST_F(UpdateSoak, ABodyThatCannotBeHeldFailsTheCheckInsteadOfTheProgram) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit allows";
  // Forked without exec, so the child shares the running host instead of starting its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  offer("/big/314572800", pattern_bytes(1));
  EXPECT_EXIT(
      {
        // Room for the transfer's own needs, not for the announced body.
        const long headroom_kib = 120 * 1024;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(status_kib("VmSize") + headroom_kib) * 1024;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        check_for_update(app_, true);
        auto dialogs = app_.dialogs();
        const bool reported =
            dialogs.size() == 1 && dialogs[0].text.find("not enough memory") != std::string::npos;
        std::fprintf(stderr, "%s\n", dialogs.empty() ? "no dialog" : dialogs[0].text.c_str());
        ::_exit(reported && !load_pending_update(app_) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "not enough memory");
}

}  // namespace
}  // namespace varnel::soak
