// Many threads at once against the shared runner state, the starts and stops, overlapping update
// checks and the main-thread queue. Built for the TSan pass as much as for the normal one.

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_host.hpp"
#include "platform/digest.hpp"
#include "runner/lines.hpp"
#include "shell/page_commands.hpp"
#include "soak_support.hpp"
#include "updater/release.hpp"
#include "updater/update_check.hpp"

namespace varnel::soak {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(RunnerSoak, StatusCopiesStartsStopsAndPostsFromManyThreads) {
  const int cycles = scaled(300, 60);
  const int restarts = scaled(100, 20);
  const int posts_per_thread = scaled(5000, 1000);
  constexpr int kCopiers = 6;
  constexpr int kPosters = 4;
  // A runner that asks for one update check, then floods both streams with status and plain
  // lines (pairing included, which posts a navigation) until it is killed.
  auto node = fake_node(
      "echo '@@varnel-update'\n"
      "while :; do\n"
      "  echo '@@varnel {\"state\":\"connected\"}'; echo \"plain $$\"\n"
      "  echo '@@varnel [\"pairing\",\"c1\"]'; echo \"err $$\" >&2\n"
      "done\n");

  Footprint baseline = warm_baseline();
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> copies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCopiers; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto status = nlohmann::json::parse(runner_status(app.runner()));
        EXPECT_LE(status["log"].size(), kLogLimit);
        ++copies;
      }
    });
  }
  long main_counter = 0;  // touched on the main thread only
  std::atomic<int> waited{0};
  for (int i = 0; i < kPosters; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < posts_per_thread; ++n) {
        EXPECT_TRUE(app.post([&] { ++main_counter; }));
        if (n % 500 == 0) {
          EXPECT_TRUE(app.post_and_wait([&] { ++main_counter; }));
          ++waited;
        }
      }
    });
  }
  // A second caller restarting as the page would, overlapping the cycles below.
  std::thread restarter([&] {
    for (int n = 0; n < restarts; ++n) {
      kill_runner(app);
      spawn_runner(app, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::minstd_rand random(7);
  for (int n = 0; n < cycles; ++n) {
    spawn_runner(app, n % 7 == 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kill_runner(app);
  }
  restarter.join();
  // On a loaded machine the cycles may kill every runner before it prints; one last runner is
  // left to reach pairing, so the navigation path runs alongside the copiers too.
  spawn_runner(app, false);
  EXPECT_TRUE(wait_until([&] { return !app.main_window()->loads().empty(); }));
  kill_runner(app);
  for (std::size_t i = kCopiers; i < threads.size(); ++i) threads[i].join();
  // The copiers keep reading while the stopped runners' readers drain.
  EXPECT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
  stop = true;
  for (int i = 0; i < kCopiers; ++i) threads[i].join();
  app.drain();
  const double took = seconds_since(start);

  EXPECT_EQ(main_counter, static_cast<long>(kPosters) * posts_per_thread + waited.load());
  EXPECT_LE(state().log.size(), kLogLimit);
  EXPECT_FALSE(app.main_window()->loads().empty());
  Footprint after = settle(baseline);
  expect_back_to(baseline, after);
  report("concurrency: " + std::to_string(cycles) + " spawn/kill cycles + " +
         std::to_string(restarts) + " overlapping restarts, " + std::to_string(copies.load()) +
         " status copies on " + std::to_string(kCopiers) + " threads, " +
         std::to_string(main_counter) + " posts from " + std::to_string(kPosters) + " threads, " +
         std::to_string(app.dialogs().size()) + " update-check dialogs, " +
         std::to_string(app.main_window()->loads().size()) + " navigations in " +
         std::to_string(took) + " s; fds " + std::to_string(baseline.descriptors) + " -> " +
         std::to_string(after.descriptors) + ", threads " + std::to_string(baseline.threads) +
         " -> " + std::to_string(after.threads) + ", zombies " + std::to_string(after.zombies));
}

struct NoProxy {
  ScopedEnv vars[8] = {{"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                         {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                         {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

TEST(ConcurrentUpdateChecks, OverlappingChecksFailApartAndStoreOneWholeDownload) {
  const int checks = scaled(12, 6);
  TempDir data("varnel-soak-data");
  NoProxy no_proxy;
  FaultHost host;
  ScopedEnv data_env("VARNEL_DATA_DIR", data.path().string());
  ScopedEnv host_env("VARNEL_UPDATE_HOST", host.authority());
  ScopedEnv ca_env("SSL_CERT_FILE", testing::TestCertificates::get().ca.string());
  testing::FakeApp app;
  auto item = std::make_shared<testing::FakeMenuItem>("update", "업데이트 확인", false);
  app.update_item().item = item;
  const Footprint baseline = footprint();
  const auto start = Clock::now();

  auto run_all = [&](bool interactive, int also_loading) {
    std::vector<std::thread> threads;
    for (int i = 0; i < checks; ++i) {
      threads.emplace_back([&] { check_for_update(app, interactive); });
    }
    for (int i = 0; i < also_loading; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 50; ++n) (void)load_pending_update(app);
      });
    }
    for (auto& thread : threads) thread.join();
  };

  // Interactive checks that all fail, each with its own dialog.
  host.fault("/download/latest.json", "/loop");
  run_all(true, 0);
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), static_cast<std::size_t>(checks));
  for (const auto& dialog : dialogs) {
    EXPECT_EQ(dialog.text.rfind("업데이트를 확인하지 못했습니다: ", 0), 0u) << dialog.text;
  }

  // Silent checks that all succeed and write the same files at once, beside readers of them.
  host.fault("/download/latest.json", "");
  // A script, as every stored installer must be a program this system runs.
  const std::string installer = "#!/bin/sh\n" + pattern_bytes(3 << 20);
  host.put("/files/setup", installer);
  host.put("/download/latest.json", R"({"version":"0.1.7","url":")" + host.url("/files/setup") +
                                        R"(","sha256":")" + platform::sha256_hex(installer) +
                                        "\"}");
  run_all(false, 4);
  app.drain();
  EXPECT_EQ(app.dialogs().size(), static_cast<std::size_t>(checks));
  auto pending = load_pending_update(app);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->version, "0.1.7");
  EXPECT_EQ(slurp(pending->installer), installer);
  EXPECT_EQ(item->text(), "업데이트 0.1.7 설치 (다시 시작)");
  // No temporary file of a write is left beside the two.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(updates_dir(app))) ++files;
  EXPECT_EQ(files, 2u);
  Footprint after = settle(baseline, std::chrono::seconds(30));
  expect_back_to(baseline, after);
  report("overlapping update checks: " + std::to_string(checks) + " interactive failing + " +
         std::to_string(checks) + " silent storing, with 4 readers, in " +
         std::to_string(seconds_since(start)) + " s; " + std::to_string(host.requests()) +
         " requests; fds " + std::to_string(baseline.descriptors) + " -> " +
         std::to_string(after.descriptors) + ", threads " + std::to_string(baseline.threads) +
         " -> " + std::to_string(after.threads));
}

}  // namespace
}  // namespace varnel::soak
