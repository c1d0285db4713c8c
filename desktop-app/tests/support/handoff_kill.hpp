// What a kill test of the self-update handoff observes of one data root from outside: the
// processes that work on it (found through /proc by their "--root" argument or their upgrade
// environment), which of them holds the owner lock (the lock lines of their open "owner.lock"),
// the published owner, the journal's state, and a watch that records every moment at which a
// live published owner is not the one lock holder. Also the daemon starts of a recovering user:
// started, waited for, and sorted into served, deferred and refused by their last line.
//
// Linux only. The watch samples on its own thread; everything else runs on the test's thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "owner/discovery.hpp"
#include "owner/lock.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"
#include "support/spawn.hpp"

namespace launcher::app::testing {

namespace kill_detail {

inline std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// The NUL-separated strings of /proc/{pid}/{file}.
inline std::vector<std::string> proc_strings(pid_t pid, const char* file) {
  const std::string bytes = whole_file(std::filesystem::path("/proc") / std::to_string(pid) / file);
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    out.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace kill_detail

// Alive, not exiting and not a zombie: a killed child of a living parent stays in the table until
// reaped, and a killed process lets its locks go while it exits, before it is a zombie.
inline bool process_is_live(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat =
      kill_detail::whole_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') return false;
  // After the name: state, parent, group, session, terminal, its group, then the flags.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i < 6 && fields >> field;) ++i;
  unsigned long flags = 0;
  if (!(fields >> flags)) return true;
  constexpr unsigned long exiting = 0x4;  // the kernel's PF_EXITING
  return (flags & exiting) == 0;
}

// The live processes, other than this one, started on `root`: a daemon start ("--root" `root`)
// or an upgrade child (its data root in the upgrade environment).
inline std::vector<pid_t> processes_of_root(const std::filesystem::path& root) {
  const std::string upgrade_root = "OSTREL_UPGRADE_DATA_ROOT=" + root.string();
  std::vector<pid_t> found;
  for (const pid_t pid : kill_detail::all_pids()) {
    if (pid == ::getpid() || !process_is_live(pid)) continue;
    const auto args = kill_detail::proc_strings(pid, "cmdline");
    bool ours = false;
    for (std::size_t i = 0; i + 1 < args.size() && !ours; ++i) {
      ours = args[i] == "--root" && args[i + 1] == root.string();
    }
    if (!ours) {
      for (const auto& variable : kill_detail::proc_strings(pid, "environ")) {
        if (variable == upgrade_root) {
          ours = true;
          break;
        }
      }
    }
    if (ours) found.push_back(pid);
  }
  return found;
}

// The processes of `root` that hold the owner lock: an open "owner.lock" of the root whose
// descriptor carries an exclusive flock (one, unless a descriptor leaked into another process).
inline std::set<pid_t> owner_lock_holders(const std::filesystem::path& root) {
  std::error_code ec;
  const auto lock_file = std::filesystem::weakly_canonical(root / owner::owner_lock_file_name, ec);
  std::set<pid_t> holders;
  for (const pid_t pid : processes_of_root(root)) {
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) != lock_file || link_ec) continue;
      const std::string info = kill_detail::whole_file(
          std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo" / fd.path().filename());
      if (info.find("lock:") != std::string::npos && info.find("FLOCK") != std::string::npos &&
          info.find("WRITE") != std::string::npos) {
        holders.insert(pid);
      }
    }
  }
  return holders;
}

// The pid the discovery file names, with the file's bytes; none without a readable record.
struct PublishedOwner {
  pid_t pid = 0;
  std::string bytes;
};

inline std::optional<PublishedOwner> published_owner(const std::filesystem::path& root) {
  const std::string bytes = kill_detail::whole_file(root / owner::discovery_file_name);
  const auto record = nlohmann::json::parse(bytes, nullptr, false);
  if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_unsigned()) {
    return std::nullopt;
  }
  return PublishedOwner{static_cast<pid_t>(record["pid"].get<std::uint64_t>()), bytes};
}

// The generation directory the process runs from.
inline std::filesystem::path executable_dir(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe",
                                       ec)
      .parent_path();
}

// The journal as its readers see it; none when absent or unreadable.
inline std::optional<selfupdate::SelfUpdateJournal> journal_of(const std::filesystem::path& root) {
  const auto journal = selfupdate::read_journal(selfupdate::SelfUpdateLayout::of_data_root(root),
                                                static_cast<std::uint64_t>(::time(nullptr)));
  if (!journal || !*journal) return std::nullopt;
  return **journal;
}

// SIGKILL to every process of `root` until none is left (the test's own children are reaped).
inline void kill_processes_of_root(const std::filesystem::path& root) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto pids = processes_of_root(root); !pids.empty(); pids = processes_of_root(root)) {
    for (const pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Samples `root` every 20 ms from its own thread: a discovery file that names a live process
// while another process holds the owner lock, or no process holds it, is a second owner in the
// making. The file is read before and after the lock holders and a sample counts only when both
// reads agree, so that a hand-over between the reads is not taken for one.
class OwnerWatch {
 public:
  explicit OwnerWatch(std::filesystem::path root)
      : root_(std::move(root)), thread_([this](std::stop_token stop) { run(stop); }) {}
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The published owner that is not the one lock holder, seen twice 200 ms apart: a killed
  // owner lets its lock go a moment before it stops counting as alive.
  std::optional<std::string> suspect() const {
    const auto before = published_owner(root_);
    if (!before || !process_is_live(before->pid)) return std::nullopt;
    const auto holders = owner_lock_holders(root_);
    const auto after = published_owner(root_);
    if (!after || after->bytes != before->bytes || !process_is_live(before->pid)) {
      return std::nullopt;
    }
    if (holders.size() == 1 && *holders.begin() == before->pid) return std::nullopt;
    std::string seen = "published pid " + std::to_string(before->pid) + ", lock holders:";
    for (const pid_t holder : holders) seen += " " + std::to_string(holder);
    return seen;
  }

  void sample() {
    if (!suspect()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto seen = suspect();
    if (!seen) return;
    std::lock_guard lock(mutex_);
    if (violations_.size() < 20) violations_.push_back(std::move(*seen));
  }

  std::filesystem::path root_;
  std::mutex mutex_;
  std::vector<std::string> violations_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// How one daemon start ended.
struct DaemonStart {
  enum class Kind {
    serving,   // still running and published as the owner
    deferred,  // exit 0: relaunched the selected generation, or a supervised target serves
    refused,   // exit 1 with a refusal that leaves the root to a live holder or its window
    failed,    // anything else
  };
  Kind kind = Kind::failed;
  pid_t pid = 0;
  bool running = false;  // left running and unreaped: serving, or undecided within the budget
  std::string stderr_text;
};

// The refusals a start may meet while an update is being finished or decided by another process.
inline bool is_waiting_refusal(const std::string& text) {
  for (const char* phrase :
       {"refusing startup so the winner can contend for the lock",
        "refusing startup so the holder can contend for the lock",
        "holds the activation binding; yielding ownership", "held by another process"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Starts `entry --owner-daemon --root root` and waits up to `budget` for it to end or to publish
// itself. A start that serves is left running (the caller ends it with the root's processes).
inline DaemonStart start_daemon_once(const std::filesystem::path& entry,
                                     const std::filesystem::path& root,
                                     const std::filesystem::path& stderr_path,
                                     std::chrono::milliseconds budget) {
  DaemonStart out;
  out.pid = launcher::testing::spawn_quiet(
      {entry.string(), "--owner-daemon", "--root", root.string()}, stderr_path);
  if (out.pid == 0) {
    out.stderr_text = "could not start " + entry.string();
    return out;
  }
  const auto until = std::chrono::steady_clock::now() + budget;
  int status = 0;
  for (;;) {
    if (::waitpid(out.pid, &status, WNOHANG) == out.pid) break;
    const auto published = published_owner(root);
    if (published && published->pid == out.pid) {
      out.kind = DaemonStart::Kind::serving;
      out.running = true;
      out.stderr_text = kill_detail::whole_file(stderr_path);
      return out;
    }
    if (std::chrono::steady_clock::now() >= until) {
      out.running = true;
      out.stderr_text =
          "still undecided after the start's budget: " + kill_detail::whole_file(stderr_path);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.stderr_text = kill_detail::whole_file(stderr_path);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (clean &&
      (out.stderr_text.find("owner relaunched as selected generation") != std::string::npos ||
       out.stderr_text.find("supervised target already serves") != std::string::npos)) {
    out.kind = DaemonStart::Kind::deferred;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && is_waiting_refusal(out.stderr_text)) {
    out.kind = DaemonStart::Kind::refused;
  }
  return out;
}

}  // namespace launcher::app::testing
