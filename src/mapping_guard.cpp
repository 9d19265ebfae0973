#include "mapping_guard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "failure.h"

namespace {

// Only what a signal handler may touch: lock-free atomics and a text made
// before the range is guarded.
std::atomic<std::uintptr_t> guarded_start{0};
std::atomic<std::uintptr_t> guarded_end{0};
char message_text[4096];
std::atomic<std::size_t> message_size{0};

extern "C" void report_mapping_fault(int signal_number, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // si_code > 0: raised by the kernel for that address, not sent by kill.
  if (info->si_code > 0 && address >= guarded_start.load() && address < guarded_end.load()) {
    if (write(STDERR_FILENO, message_text, message_size.load()) < 0) _exit(failure_exit_status);
    _exit(failure_exit_status);
  }
  // Not the mapping's: the default action, as if no handler were there.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void guard_mapping(const void* start, std::size_t size, std::string_view message) {
  unguard_mapping();
  const std::size_t kept = std::min(message.size(), sizeof message_text);
  std::memcpy(message_text, message.data(), kept);
  message_size = kept;
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  guarded_end = first + size;
  guarded_start = first;
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = report_mapping_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  static_cast<void>(installed);
}

void unguard_mapping() {
  guarded_start = 0;
  guarded_end = 0;
}
