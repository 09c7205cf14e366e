// The authored networks (gaze-like: 64x64x1 input, four 3x3 convolutions of
// 16-32 channels with pooling, a dense head; segmentation-like; blink-like
// with float16 and int8 weights and a spatial mean) on our reference kernels,
// on our XNNPACK delegate, and on TensorFlow Lite compiled to WebAssembly (the
// test oracle, run by Node.js) for comparison.
#include "model_runner.h"
#include "model_zoo.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace tflbuild;

namespace {

// Looks the name up in networkModels() and returns a copy; an unknown name falls back to the
// gaze-like model, so a misspelt capture still runs but times that network.
ZooModel network(const std::string& name) {
  for (ZooModel& m : networkModels())
    if (m.name == name) return m;
  return gazeLikeModel();
}

void runOurs(benchmark::State& state, TflrtDelegateKind delegate, const std::string& name) {
  ZooModel model = network(name);
  // state.range(0) is handed to the runner as its thread count, so the Arg values in the
  // registrations below are thread counts.
  ModelRunner runner(model.bytes, delegate, static_cast<int>(state.range(0)));
  std::vector<std::vector<float>> inputs;
  // Inputs are made once, before timing: input i gets values in [0, 1] from seed 1 + i, its byte
  // size divided by sizeof(float) giving the count.
  for (int i = 0; i < runner.inputCount(); ++i)
    inputs.push_back(seededValues(1 + i, runner.inputBytes(i) / sizeof(float), 0.f, 1.f));
  // Every iteration runs the same inputs; DoNotOptimize keeps the result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(runner.run(inputs));
}

void BM_Reference(benchmark::State& state, const char* name) { runOurs(state, kTflrtDelegateNone, name); }
void BM_Xnnpack(benchmark::State& state, const char* name) { runOurs(state, kTflrtDelegateXnnpack, name); }
BENCHMARK_CAPTURE(BM_Reference, gaze_like, "gaze_like")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Xnnpack, gaze_like, "gaze_like")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Xnnpack, seg_like, "seg_like")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Xnnpack, blink_like, "blink_like")->Arg(1)->Unit(benchmark::kMicrosecond);

// Node.js running the oracle script in its serving mode, over two pipes.
class Oracle {
 public:
  // Needs the oracle package installed, then forks: the child reads counts on stdin and writes
  // answers on stdout, and start succeeds only once its first line reads "ready".
  bool start(const std::string& model, int threads, std::string& why) {
    std::string package = TFLITE_ORACLE_DIR;
    if (!std::filesystem::exists(package + "/node_modules/@tensorflow/tfjs-tflite/wasm")) {
      why = "the oracle package is not installed in " + package + " (run ctest -L nn once)";
      return false;
    }
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      why = "pipe failed";
      return false;
    }
    pid_ = fork();
    // In the child, the pipe ends are moved onto stdin and stdout before node is executed with the
    // script, package folder, "serve", model path and thread count.
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::string t = std::to_string(threads);
      execlp("node", "node", TFLITE_ORACLE_SCRIPT, package.c_str(), "serve", model.c_str(), t.c_str(), nullptr);
      // Reached only when execlp fails; _exit leaves the parent's copied stdio buffers and exit
      // handlers alone.
      _exit(127);
    }
    // Closing the parent's copy of the child's write end lets fgets see end of file once the child
    // exits, instead of blocking.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
    std::string line;
    if (!readLine(line) || line != "ready") {
      why = "node did not start the oracle (is node installed?)";
      return false;
    }
    return true;
  }
  // Nanoseconds for `count` inferences, measured inside Node.js.
  double run(int count) {
    // The flush matters: without it the count stays in the stream's buffer and both sides wait on
    // each other. A failed read returns -1.
    std::fprintf(in_, "%d\n", count);
    std::fflush(in_);
    std::string line;
    return readLine(line) ? std::stod(line) : -1;
  }
  // Writes a count of 0, closes the pipes, then reaps the child if one was forked.
  ~Oracle() {
    if (in_ != nullptr) {
      std::fprintf(in_, "0\n");
      std::fclose(in_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  bool readLine(std::string& line) {
    char buffer[128];
    // At most 127 characters per line; trailing CR and LF are stripped so "ready" compares equal
    // either way.
    if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return false;
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void BM_WasmOracle(benchmark::State& state, const char* name) {
  std::string path =
      (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()) + ".tflite")).string();
  ZooModel model = network(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(model.bytes.data()),
                                              static_cast<std::streamsize>(model.bytes.size()));
  std::string why;
  {
    // The oracle lives in this block so its child is reaped before the model file is removed.
    Oracle oracle;
    if (!oracle.start(path, static_cast<int>(state.range(0)), why)) {
      state.SkipWithError(why.c_str());
    } else {
      // Time is per inference: a batch of 10 measured at 2,500,000 ns gives 2,500,000 / 10 / 1e9 =
      // 0.00025 s, 250 µs. The warm-up batch is untimed.
      constexpr int kBatch = 10;
      oracle.run(kBatch);  // warm-up
      for (auto _ : state) {
        double ns = oracle.run(kBatch);
        if (ns < 0) {
          state.SkipWithError("the oracle stopped");
          break;
        }
        state.SetIterationTime(ns / kBatch / 1e9);
      }
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_WasmOracle, gaze_like, "gaze_like")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WasmOracle, seg_like, "seg_like")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WasmOracle, blink_like, "blink_like")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
