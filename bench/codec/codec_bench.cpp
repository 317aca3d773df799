// Throughput of our AES-128-CBC (zero IV, zero padding) and MD5 next to OpenSSL's EVP implementations,
// on the body sizes the agent uses (a 400-byte report, a 10000-byte status body, 819200 bytes of walk
// data). After the usual table, one line per pair gives our throughput as a ratio of OpenSSL's. Both
// sides set their key once, outside the timed loop; OpenSSL's loop only resets the IV. Decryption also
// runs with each engine forced (the bit-sliced AVX2 and SSSE3 ones and the portable table code).
//
// OpenSSL picks AES-NI when the CPU has it; to compare against its portable code run
//   OPENSSL_ia32cap="~0x200000200000000" ./codec_bench --benchmark_repetitions=5
// which hides AES-NI (and PCLMULQDQ) from it; with repetitions the ratios use the medians.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "server/codec/encodings.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"

namespace {

std::vector<uint8_t> Body(std::size_t size) {
  std::vector<uint8_t> body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 131 + 17);
  return body;
}

using Engine = PayloadCipher::Engine;

void OursAesCbcEncrypt(benchmark::State& state) {
  const PayloadCipher cipher(kTestPayloadKey);
  std::vector<uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.EncipherBody(body.data(), static_cast<uint32_t>(body.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// encrypt 1: OpenSSL's CBC encryption, 0: its decryption; the key is set once, as ours is.
void OpenSslAesCbc(benchmark::State& state, int encrypt) {
  std::vector<uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> out(body.size() + 16);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kTestPayloadKey, iv, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt);  // the chain starts again; the key schedule stays
    EVP_CipherUpdate(ctx, out.data(), &n, body.data(), static_cast<int>(body.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursAesCbcDecrypt(benchmark::State& state, Engine engine) {
  const PayloadCipher cipher(kTestPayloadKey, engine);
  if (engine != Engine::kBest && cipher.engine() != engine) {
    state.SkipWithError("this CPU lacks the engine");
    return;
  }
  std::vector<uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    cipher.DecipherBlocks(body.data(), static_cast<uint32_t>(body.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursMd5(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  char hex[33];
  for (auto _ : state) {
    Md5Hex(body.data(), body.size(), hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSslMd5(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    EVP_Digest(body.data(), body.size(), digest, &length, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define KV_SIZES Arg(400)->Arg(10000)->Arg(819200)
BENCHMARK(OursAesCbcEncrypt)->KV_SIZES;
BENCHMARK_CAPTURE(OpenSslAesCbc, encrypt, 1)->KV_SIZES;
BENCHMARK_CAPTURE(OursAesCbcDecrypt, best, Engine::kBest)->KV_SIZES;
BENCHMARK_CAPTURE(OursAesCbcDecrypt, avx2, Engine::kAvx2)->KV_SIZES;
BENCHMARK_CAPTURE(OursAesCbcDecrypt, ssse3, Engine::kSsse3)->KV_SIZES;
BENCHMARK_CAPTURE(OursAesCbcDecrypt, portable, Engine::kPortable)->KV_SIZES;
BENCHMARK_CAPTURE(OpenSslAesCbc, decrypt, 0)->KV_SIZES;
BENCHMARK(OursMd5)->KV_SIZES;
BENCHMARK(OpenSslMd5)->KV_SIZES;

// Keeps each run's CPU time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median replaces the single runs (aggregates come last).
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        seconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const char* pairs[][3] = {{"AES-128-CBC encrypt", "OursAesCbcEncrypt", "OpenSslAesCbc/encrypt"},
                              {"AES-128-CBC decrypt", "OursAesCbcDecrypt/best", "OpenSslAesCbc/decrypt"},
                              {"  avx2 engine", "OursAesCbcDecrypt/avx2", "OpenSslAesCbc/decrypt"},
                              {"  ssse3 engine", "OursAesCbcDecrypt/ssse3", "OpenSslAesCbc/decrypt"},
                              {"  portable engine", "OursAesCbcDecrypt/portable", "OpenSslAesCbc/decrypt"},
                              {"MD5", "OursMd5", "OpenSslMd5"}};
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nOPENSSL_ia32cap=%s\n", cap ? cap : "(unset: OpenSSL may use AES-NI)");
    for (const auto& pair : pairs) {
      for (const char* size : {"400", "10000", "819200"}) {
        const auto ours = seconds_.find(std::string(pair[1]) + "/" + size);
        const auto theirs = seconds_.find(std::string(pair[2]) + "/" + size);
        if (ours == seconds_.end() || theirs == seconds_.end() || ours->second <= 0) continue;
        std::printf("%-20s %7s bytes: ours/OpenSSL throughput = %.2fx\n", pair[0], size,
                    theirs->second / ours->second);
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
