// The installer's digest check (SHA-256 over the downloaded buffer, in memory) side by side with
// sha256sum reading the same bytes from a file. Both rows hash the same 200 MiB.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/digest.hpp"

namespace {

constexpr std::size_t kSize = 200u * 1024 * 1024;

const std::string& buffer() {
  static const std::string bytes = [] {
    std::string data(kSize, '\0');
    std::uint32_t state = 0x9E3779B9u;
    for (auto& byte : data) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<char>(state);
    }
    return data;
  }();
  return bytes;
}

const std::string& expected_hex() {
  static const std::string hex = varnel::platform::sha256_hex(buffer());
  return hex;
}

const std::filesystem::path& buffer_file() {
  static const std::filesystem::path path = [] {
    auto file = std::filesystem::temp_directory_path() / "varnel-sha256-bench.bin";
    std::ofstream(file, std::ios::binary).write(buffer().data(), buffer().size());
    return file;
  }();
  return path;
}

void BM_verify_in_memory(benchmark::State& state) {
  const auto& data = buffer();
  const auto& expected = expected_hex();
  for (auto _ : state) {
    const bool good = varnel::platform::sha256_hex(data) == expected;
    if (!good) state.SkipWithError("digest mismatch");
    benchmark::DoNotOptimize(good);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_sha256sum_file(benchmark::State& state) {
  const std::string command = "sha256sum '" + buffer_file().string() + "'";
  const auto& expected = expected_hex();
  for (auto _ : state) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("sha256sum could not be started");
      break;
    }
    char out[65] = {};
    const bool read = std::fread(out, 1, 64, pipe) == 64;
    const int status = pclose(pipe);
    if (!read || status != 0 || expected != std::string(out, 64)) {
      state.SkipWithError("sha256sum disagrees");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_verify_in_memory)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_sha256sum_file)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  buffer_file();  // written once, before either row is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(buffer_file(), ec);
  return 0;
}
