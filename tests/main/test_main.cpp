// The entry point of every test binary: GoogleTest's own, plus a note on a fatal signal naming the
// test that was running, since a crash otherwise leaves a brief run's log without any name.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// What each fatal signal did before this note was installed (a sanitizer's own report, say).
struct sigaction previous_actions[std::size(kFatalSignals)];

void write_text(const char* text) {
  const std::size_t length = std::strlen(text);
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(STDERR_FILENO, text + written, length - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

extern "C" void report_fatal_signal(int signal_number, siginfo_t* info, void*) {
  // Reads GoogleTest's current test without taking a lock it might hold; good enough for a note
  // written on the way down.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  write_text("\nFatal signal ");
  write_text(signal_number == SIGSEGV ? "SIGSEGV" : signal_number == SIGBUS ? "SIGBUS"
             : signal_number == SIGFPE ? "SIGFPE" : signal_number == SIGILL ? "SIGILL" : "SIGABRT");
  if (test != nullptr) {
    write_text(" during ");
    write_text(test->test_suite_name());
    write_text(".");
    write_text(test->name());
  } else {
    write_text(" outside any test");
  }
  write_text("\n");
  // Hand the signal back to what handled it before: a fault comes again when the instruction is
  // retried, a sent signal is sent again.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &previous_actions[i], nullptr);
  }
  if (info == nullptr || info->si_code <= 0) ::raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  struct sigaction note {};
  note.sa_sigaction = report_fatal_signal;
  note.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &note, &previous_actions[i]);
  }
  return RUN_ALL_TESTS();
}
