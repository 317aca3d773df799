// Throughput of the answer tokenizer on a 1 MB answer: the bare Step loop and the whole ReadServerAnswer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "server/tokenizer/markup_tokenizer.h"
#include "server/tokenizer/server_answer.h"

namespace {

// A command-poll-like answer of about 1 MB: many leaves with text, attributes, references, a comment.
std::string MakeAnswer() {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<result>\n";
  int i = 0;
  // The size is tested before an item is added, so the loop ends less than one item past 1048576
  // bytes; the closing tag comes on top.
  while (text.size() < 1024 * 1024) {
    text += "  <item n=\"" + std::to_string(i) + "\"><code>1</code><cmd_id>" + std::to_string(i) +
            "</cmd_id><prt_serial>CN" + std::to_string(100000 + i) +
            "</prt_serial><data>QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=</data>"
            "<cur_date>2024-01-02 03:04:05 &amp; more</cur_date><!-- note --></item>\n";
    ++i;
  }
  return text + "</result>\n";
}

// Built on the first call and kept, so both benchmarks read the same bytes and the building stays
// outside their timed loops.
const std::string& Answer() {
  static const std::string answer = MakeAnswer();
  return answer;
}

void BM_TokenizerStep(benchmark::State& state) {
  const std::string& text = Answer();
  char stack[kServerAnswerStackSize];
  for (auto _ : state) {
    MarkupTokenizer t;
    t.Init(stack, sizeof(stack));
    int sum = 0;
    for (unsigned char c : text) sum += t.Step(c);
    // Consuming the sum of the Step results keeps the compiler from dropping the loop as unused
    // work.
    benchmark::DoNotOptimize(sum);
  }
  // Iterations times text size is the total from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizerStep)->Unit(benchmark::kMillisecond);

void BM_ReadServerAnswer(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    ServerAnswer answer;
    // Clearing the struct is inside the timed loop, so the figure covers memset as well as the
    // reading.
    std::memset(&answer, 0, sizeof(answer));
    ReadServerAnswer(text.c_str(), answer);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadServerAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
