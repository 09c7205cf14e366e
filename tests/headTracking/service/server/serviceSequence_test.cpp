// The service manager under commands that race: several processes run the
// service program's commands (install, start, stop, deinstall) and the
// manager's query in an order drawn from a seed, for a fixed time. After
// each round of commands it checks what must always hold: never two service
// processes, never one the state does not name, the install whole or gone,
// and every command back within its bound, saying nothing that shows damage.
//
// SERVICE_SEQUENCE_SECONDS (how long each case runs, 5 unless told),
// SERVICE_SEQUENCE_SEED (the seed; printed, so a run can be repeated) and
// SERVICE_SEQUENCE_WORKERS (processes at once, 4 unless told) tune it;
// scripts/service-sequence.sh runs it long.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/service/serviceManager.h"
#include "compat/service/serviceStore.h"
#include "support/netns.h"
#include "support/procFile.h"
#include "support/tempDir.h"

namespace {

namespace svc = tarsin::compat::svc;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "tarsinHeadTrackingService";
const char* const kCommands[] = {"install", "start", "stop", "deinstall", "query"};

// How long each command may take before it counts as hung: the lock waits
// (10 s each), the start's 30 s for its program and 30 s for its running,
// the stop's 30 s and its exchange, with room for a loaded machine.
std::chrono::seconds BoundOf(const std::string& command) {
  if (command == "start") {
    return std::chrono::seconds(90);
  }
  if (command == "stop") {
    return std::chrono::seconds(60);
  }
  return std::chrono::seconds(25);
}

// Errors a command may meet when another changes the service under it.
const char* const kRaceErrors[] = {"(1056)", "(1060)", "(1061)", "(1062)", "(1072)", "(1073)"};

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// What /proc says of a process; empty once it is gone.
std::string ProcFile(pid_t pid, const char* file) {
  return tarsin::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/" + file);
}

struct Outcome {
  std::string command;
  int exitCode = 0;  // -1: killed at its bound
  long ms = 0;
  std::string output;
};

class ServiceSequenceTest : public ::testing::Test {
 protected:
  // Runs rounds for the configured time with `program` as the service
  // program; `environment` is added to every command's.
  void RunSequence(const std::filesystem::path& program, const std::vector<std::string>& environment) {
    program_ = std::filesystem::canonical(program);
    const long seconds = Setting("SERVICE_SEQUENCE_SECONDS", 5);
    const long workers = std::max(1L, Setting("SERVICE_SEQUENCE_WORKERS", 4));
    const auto seed = static_cast<uint64_t>(
        Setting("SERVICE_SEQUENCE_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
    std::printf("seed %llu (SERVICE_SEQUENCE_SEED=%llu repeats its commands), %ld s, %ld processes, %s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), seconds, workers,
                program_.filename().c_str());
    std::fflush(stdout);
    std::mt19937_64 random(seed);
    environment_ = environment;
    environment_.push_back("THT_SERVICE_STATE_DIR=" + States().string());
    environment_.push_back("THT_PROGRAMDATA=" + (folder_ / "programData").string());
    environment_.push_back("THT_EVENTLOG_FILE=" + EventLog().string());

    const auto until = Clock::now() + std::chrono::seconds(seconds);
    int round = 0;
    std::map<std::string, std::map<int, int>> tally;  // command -> exit code -> count
    long slowest = 0;
    std::string slowestCommand;
    while (Clock::now() < until && findings_.size() < 20) {
      ++round;
      std::vector<std::vector<std::string>> plan(workers);
      for (auto& commands : plan) {
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) {
          commands.push_back(kCommands[random() % std::size(kCommands)]);
        }
      }
      const auto outcomes = RunRound(round, plan);
      roundSummary_.clear();
      for (const Outcome& outcome : outcomes) {
        roundSummary_ += "  " + outcome.command + " -> " + std::to_string(outcome.exitCode) + " in " +
                         std::to_string(outcome.ms) + " ms\n";
      }
      for (const Outcome& outcome : outcomes) {
        ++tally[outcome.command][outcome.exitCode];
        if (outcome.ms > slowest) {
          slowest = outcome.ms;
          slowestCommand = outcome.command;
        }
        CheckOutcome(round, outcome);
      }
      CheckSettled(round);
    }
    std::printf("%d rounds, slowest command %s %ld ms; exit codes:", round, slowestCommand.c_str(), slowest);
    for (const auto& [command, codes] : tally) {
      std::printf(" %s", command.c_str());
      for (const auto& [code, count] : codes) {
        std::printf(" %d:%d", code, count);
      }
    }
    std::printf("\n%zu findings\n", findings_.size());
    for (const auto& finding : findings_) {
      ADD_FAILURE() << "seed " << seed << ": " << finding;
    }
    EXPECT_GT(round, 1);
  }

  void TearDown() override {
    // Leaves no service process of this run behind.
    for (const pid_t pid : ServiceProcesses()) {
      kill(pid, SIGKILL);
    }
  }

  std::filesystem::path States() const { return folder_ / "services"; }
  std::filesystem::path EventLog() const { return folder_ / "events.txt"; }

 private:
  // Each worker process runs its commands one after the other; all workers
  // run at once. Their outcomes, in no particular order.
  std::vector<Outcome> RunRound(int round, const std::vector<std::vector<std::string>>& plan) {
    std::vector<pid_t> workers;
    for (size_t w = 0; w < plan.size(); ++w) {
      const auto results = folder_ / ("worker-" + std::to_string(w) + ".txt");
      for (size_t i = 0; i < 3; ++i) {  // none of an earlier round's is taken for this one's
        std::filesystem::remove(results.string() + "." + std::to_string(i) + ".code");
      }
      const pid_t worker = fork();
      if (worker == 0) {
        RunWorker(plan[w], results);
        _exit(0);
      }
      workers.push_back(worker);
    }
    for (const pid_t worker : workers) {
      int status = 0;
      waitpid(worker, &status, 0);
    }
    std::vector<Outcome> outcomes;
    for (size_t w = 0; w < plan.size(); ++w) {
      const auto results = folder_ / ("worker-" + std::to_string(w) + ".txt");
      for (size_t i = 0; i < plan[w].size(); ++i) {
        const auto file = results.string() + "." + std::to_string(i);
        Outcome outcome;
        std::istringstream header(Read(file + ".code"));
        header >> outcome.command >> outcome.exitCode >> outcome.ms;
        outcome.output = Read(file + ".out");
        if (outcome.command.empty()) {
          findings_.push_back("round " + std::to_string(round) + ": worker " + std::to_string(w) +
                              " left no outcome for " + plan[w][i]);
          continue;
        }
        outcomes.push_back(std::move(outcome));
      }
    }
    return outcomes;
  }

  // In the worker process (forked: no threads of its own).
  void RunWorker(const std::vector<std::string>& commands, const std::filesystem::path& results) {
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string file = results.string() + "." + std::to_string(i);
      const std::string& command = commands[i];
      const auto begin = Clock::now();
      int exitCode = 0;
      if (command == "query") {
        exitCode = Query(file + ".out");
      } else {
        exitCode = RunProgram(command, file + ".out");
      }
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
      std::ofstream(file + ".code") << command << " " << exitCode << " " << ms << "\n";
    }
  }

  // The program's command, killed at its bound (-1).
  int RunProgram(const std::string& command, const std::string& output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      environment.emplace_back(*e);
    }
    for (const std::string& entry : environment_) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = program_.string();
    std::string argument = command;
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      return 127;
    }
    const auto giveUp = Clock::now() + BoundOf(command);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > giveUp) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The manager's own query, as a monitor would make it; what it tells goes
  // to `output`, with the state or the error.
  int Query(const std::string& output) {
    for (const std::string& entry : environment_) {
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(file, 2);
    close(file);
    const auto manager = svc::OpenManager();
    svc::Status status;
    if (!manager || !manager->Query(kName, &status)) {
      std::fprintf(stderr, "query failed: %s (%u)\n", svc::FormatError(svc::GetLastError()).c_str(),
                   svc::GetLastError());
      return 1;
    }
    std::fprintf(stderr, "state %u pid %lld\n", static_cast<uint32_t>(status.state),
                 static_cast<long long>(status.pid));
    return 0;
  }

  // The last lines of the service logs written since the previous round,
  // for a finding.
  std::string LogTail() const {
    const auto logs = folder_ / "programData" / "Tarsin" / "headTrackingService";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string tail;
    for (size_t i = files.size() > 3 ? files.size() - 3 : 0; i < files.size(); ++i) {
      const std::string text = Read(files[i]);
      const size_t from = text.size() > 4000 ? text.size() - 4000 : 0;
      tail += "--- " + files[i].filename().string() + "\n" + text.substr(from);
    }
    return tail;
  }

  void AddFinding(const std::string& finding) {
    findings_.push_back(finding + "\nthe round's commands:\n" + roundSummary_ + "service logs:\n" + LogTail());
  }

  void CheckOutcome(int round, const Outcome& outcome) {
    const std::string where = "round " + std::to_string(round) + ": " + outcome.command;
    if (outcome.exitCode == -1) {
      AddFinding(where + " still running after " + std::to_string(BoundOf(outcome.command).count()) +
                          " s:\n" + outcome.output);
      return;
    }
    if (outcome.exitCode != 0 && outcome.exitCode != 1) {
      AddFinding(where + " ended with " + std::to_string(outcome.exitCode) + ":\n" + outcome.output);
      return;
    }
    std::istringstream lines(outcome.output);
    for (std::string line; std::getline(lines, line);) {
      const bool raceError = std::any_of(std::begin(kRaceErrors), std::end(kRaceErrors),
                                         [&](const char* code) { return line.find(code) != std::string::npos; });
      // A start whose service a stop ended meanwhile says "Service not
      // started." with the stop's exit code, 0; any other exit code tells of
      // a failure.
      const bool bad = line.find("error") != std::string::npos || line.find("warning") != std::string::npos ||
                       line.find("failed") != std::string::npos || line.find("timed out") != std::string::npos ||
                       line.find("Timeout") != std::string::npos ||
                       (line.find("Exit Code") != std::string::npos && line != "  Exit Code: 0") ||
                       line.find("critical") != std::string::npos;
      if (bad && !raceError) {
        AddFinding(where + " (" + std::to_string(outcome.ms) + " ms) said: " + line + "\nall it said:\n" +
                   outcome.output);
      }
    }
  }

  // Live (not zombie) service processes of this run: the program without an
  // argument, with this run's state folder.
  std::set<pid_t> ServiceProcesses() const {
    std::set<pid_t> pids;
    const std::string marker = "THT_SERVICE_STATE_DIR=" + States().string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stoi(name));
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program_ || ec) {
        continue;
      }
      const std::string cmdline = ProcFile(pid, "cmdline");
      if (std::count(cmdline.begin(), cmdline.end(), '\0') != 1) {
        continue;  // a command, not the service
      }
      const std::string stat = ProcFile(pid, "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) {
        continue;
      }
      std::istringstream environ(ProcFile(pid, "environ"));
      for (std::string variable; std::getline(environ, variable, '\0');) {
        if (variable == marker) {
          pids.insert(pid);
        }
      }
    }
    return pids;
  }

  // Empty when the install is whole or gone and the processes match what
  // its status names; else what is wrong.
  std::string Inconsistency(bool* settled) const {
    *settled = false;
    const auto folder = States() / kName;
    for (const auto& entry : std::filesystem::directory_iterator(States())) {
      if (entry.path().filename() != kName) {
        return "left beside the install: " + entry.path().filename().string();
      }
    }
    const auto processes = ServiceProcesses();
    if (processes.size() > 1) {
      return std::to_string(processes.size()) + " service processes";
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
      *settled = processes.empty();
      return processes.empty() ? "" : "a service process " + std::to_string(*processes.begin()) + " with no install";
    }
    for (const char* file : {"config", "status", "lock"}) {
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / file))) {
        return std::string("the install has no ") + file;
      }
    }
    if (Read(folder / "config").find("imagePath=" + program_.string()) == std::string::npos) {
      return "the install's config is damaged: " + Read(folder / "config");
    }
    const auto stored = svc::detail::ParseStatus(Read(folder / "status"));
    if (!stored) {
      return "the install's status is damaged: " + Read(folder / "status");
    }
    const auto state = stored->status.state;
    if (state == svc::State::Stopped) {
      *settled = processes.empty();
      return processes.empty() ? "" : "a service process " + std::to_string(*processes.begin()) + " while stopped";
    }
    if (state == svc::State::Running) {
      *settled = processes.size() == 1;
      if (processes.empty()) {
        return "running, with no service process";
      }
      if (*processes.begin() != stored->status.pid) {
        return "a service process " + std::to_string(*processes.begin()) + " the status does not name (pid " +
               std::to_string(stored->status.pid) + ")";
      }
      return "";
    }
    return "pending (state " + std::to_string(static_cast<int>(state)) + ")";
  }

  // Once every command has returned, the service settles within a few
  // seconds (a process that stops still has to end).
  void CheckSettled(int round) {
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    std::string problem;
    bool settled = false;
    for (;;) {
      problem = Inconsistency(&settled);
      if (settled || Clock::now() > giveUp) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!settled) {
      AddFinding("round " + std::to_string(round) + ": did not settle: " + problem + "; status:\n" +
                          Read(States() / kName / "status"));
    }
    const std::string events = Read(EventLog());
    if (events.size() > eventsSeen_) {
      AddFinding("round " + std::to_string(round) + ": the event log says:\n" + events.substr(eventsSeen_));
      eventsSeen_ = events.size();
    }
  }

  tarsin::testing::TempDir folder_{"sequence"};
  std::filesystem::path program_;
  std::vector<std::string> environment_;
  std::vector<std::string> findings_;
  std::string roundSummary_;  // the current round's commands, for its findings
  size_t eventsSeen_ = 0;
};

TEST_F(ServiceSequenceTest, CommandsOfTheStandInServiceKeepTheInstallConsistent) {
  RunSequence(FAKE_SERVICE_PROGRAM, {});
}

// The tracking service itself, on the synthetic camera with the test
// plug-ins; it advertises over mDNS, so only in a private network namespace.
TEST_F(ServiceSequenceTest, CommandsOfTheTrackingServiceKeepTheInstallConsistent) {
  TARSIN_REQUIRE_NETNS();
  RunSequence(SERVICE_PROGRAM, {"THT_REALSENSE_DRIVER=synthetic", "THT_FACE_DETECTOR_DIR=" TARSIN_TEST_DIR,
                                "LD_LIBRARY_PATH="});
}

}  // namespace
