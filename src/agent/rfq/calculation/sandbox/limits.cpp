#include "agent/rfq/calculation/sandbox/limits.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace agent::rfq::calculation::sandbox {
namespace {

// Rights the kernel's headers here may not name yet.
constexpr std::uint64_t kTruncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kMakeChar = LANDLOCK_ACCESS_FS_MAKE_CHAR;
constexpr std::uint64_t kMakeSock = LANDLOCK_ACCESS_FS_MAKE_SOCK;
constexpr std::uint64_t kMakeFifo = LANDLOCK_ACCESS_FS_MAKE_FIFO;
constexpr std::uint64_t kMakeBlock = LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// Every file-system right of a Landlock ABI version.
std::uint64_t fs_rights_of(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;  // EXECUTE .. MAKE_SYM
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                             LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The ELF interpreter a dynamically linked executable names, canonical; nothing for a static one
// or an unreadable file.
std::optional<std::filesystem::path> elf_interpreter(const std::filesystem::path& executable) {
  Fd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Elf64_Ehdr header{};
  if (::pread(fd.get(), &header, sizeof header, 0) != sizeof header ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
    return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    const auto offset = static_cast<off_t>(header.e_phoff + i * sizeof(Elf64_Phdr));
    if (::pread(fd.get(), &program, sizeof program, offset) != sizeof program) return std::nullopt;
    if (program.p_type != PT_INTERP) continue;
    if (program.p_filesz == 0 || program.p_filesz > 4096) return std::nullopt;
    std::string path(program.p_filesz, '\0');
    if (::pread(fd.get(), path.data(), path.size(), static_cast<off_t>(program.p_offset)) !=
        static_cast<ssize_t>(path.size()))
      return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
  }
  return std::nullopt;
}

bool allow_beneath(int ruleset, const std::filesystem::path& path, std::uint64_t rights,
                   std::uint64_t handled) {
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  // Rights that only make sense for a folder cannot be given on a file.
  if (!S_ISDIR(info.st_mode))
    rights &= kExecute | LANDLOCK_ACCESS_FS_WRITE_FILE | kReadFile | kTruncate | kIoctlDev;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights & handled;
  rule.parent_fd = fd.get();
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// The file-system ruleset of one run, made in the parent: read under /usr and /dev/urandom, read
// the runner and the request, everything but executing and making sockets, pipes or devices in
// `work`, executing only the runtime and its ELF interpreter. Nothing else: not /etc, /proc,
// /sys, /tmp or the home folder.
std::optional<int> make_ruleset(const Runtime& runtime, const RunPaths& paths) {
  const int abi = landlock_abi();
  if (abi < 1) return std::nullopt;
  const std::uint64_t handled = fs_rights_of(abi);
  struct {
    std::uint64_t handled_access_fs;
  } attributes{handled};
  const long ruleset =
      ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) return std::nullopt;
  const int fd = static_cast<int>(ruleset);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::uint64_t work_rights =
      handled & ~(kExecute | kMakeSock | kMakeFifo | kMakeChar | kMakeBlock);
  bool ok = allow_beneath(fd, "/usr", kReadFile | kReadDir, handled) &&
            allow_beneath(fd, "/dev/urandom", kReadFile, handled) &&
            allow_beneath(fd, paths.runner, kReadFile, handled) &&
            allow_beneath(fd, paths.request, kReadFile, handled) &&
            allow_beneath(fd, paths.work, work_rights, handled) &&
            allow_beneath(fd, runtime.executable, kExecute | kReadFile, handled);
  if (ok) {
    if (const auto interpreter = elf_interpreter(runtime.executable))
      ok = allow_beneath(fd, *interpreter, kExecute | kReadFile, handled);
  }
  if (!ok) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// What the runtime needs to start, compute, use `work` and exit. Everything else answers EPERM:
// sockets, fork, vfork, clone, tracing and signalling, keys, mounts, namespaces, io_uring, bpf,
// mode, owner, attribute and time changes, truncate by path, setting limits, memfd_create and
// execveat, inotify and fanotify.
constexpr std::array kAllowed = {
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2",
    "pwritev2", "lseek", "close", "close_range", "open", "openat", "stat", "fstat", "lstat",
    "newfstatat", "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat",
    "getcwd", "chdir", "fchdir", "getdents", "getdents64", "mkdir", "mkdirat", "rmdir", "unlink",
    "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
    "ftruncate", "fsync", "fdatasync", "fadvise64", "fallocate", "flock", "copy_file_range",
    "sendfile", "statfs", "fstatfs", "fcntl", "dup", "dup2", "dup3", "mmap", "munmap", "mremap",
    "mprotect", "madvise", "brk", "msync", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn",
    "sigaltstack", "rt_sigpending", "getpid", "getppid", "gettid", "getuid", "geteuid", "getgid",
    "getegid", "getgroups", "getresuid", "getresgid", "getpgrp", "uname", "sysinfo", "getrandom",
    "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time",
    "futex", "set_robust_list", "rseq", "set_tid_address", "arch_prctl", "getrlimit",
    "sched_yield", "getcpu", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl",
    "epoll_wait", "epoll_pwait", "getrusage", "times", "umask", "exit", "exit_group", "execve",
};

// Calls that name a process, allowed for the caller itself only (pid 0), and with the argument
// that names it.
struct SelfOnly {
  const char* name;
  unsigned argument;
};
constexpr std::array kSelfOnly = {
    SelfOnly{"sched_getaffinity", 0}, SelfOnly{"sched_getparam", 0},
    SelfOnly{"sched_getscheduler", 0}, SelfOnly{"getpgid", 0}, SelfOnly{"getsid", 0},
    SelfOnly{"getpriority", 1},
};

// Descriptor requests the runtime makes of its own descriptors.
constexpr std::array<unsigned long, 4> kIoctls = {TCGETS, FIOCLEX, FIONCLEX, FIONBIO};

// The socket calls a test fence that admits IPv4 needs after `socket`.
constexpr std::array kInetCalls = {"connect", "bind", "listen", "accept4", "getsockname",
                                   "getpeername", "setsockopt", "getsockopt", "sendto",
                                   "recvfrom", "sendmsg", "recvmsg", "shutdown"};

// The filter as a classic BPF program: libseccomp exports only to a descriptor, so through a
// memory file read back here.
std::optional<std::vector<sock_filter>> make_filter(Sockets sockets) {
  std::unique_ptr<void, void (*)(void*)> context(seccomp_init(SCMP_ACT_ERRNO(EPERM)),
                                                  [](void* c) { seccomp_release(c); });
  if (!context) return std::nullopt;
  auto* ctx = context.get();
  if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0) return std::nullopt;
  auto number = [](const char* name) { return seccomp_syscall_resolve_name(name); };
  for (const char* name : kAllowed) {
    const int nr = number(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) != 0) return std::nullopt;
  }
  for (const auto& call : kSelfOnly) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number(call.name), 1,
                         SCMP_CMP(call.argument, SCMP_CMP_EQ, 0)) != 0)
      return std::nullopt;
  }
  // Reading its own limits, never setting any.
  if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number("prlimit64"), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                       SCMP_A2(SCMP_CMP_EQ, 0)) != 0)
    return std::nullopt;
  for (const unsigned long request : kIoctls) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number("ioctl"), 1,
                         SCMP_A1(SCMP_CMP_EQ, request)) != 0)
      return std::nullopt;
  }
  if (sockets == Sockets::Inet) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number("socket"), 1,
                         SCMP_A0(SCMP_CMP_EQ, AF_INET)) != 0)
      return std::nullopt;
    for (const char* name : kInetCalls) {
      if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number(name), 0) != 0) return std::nullopt;
    }
  }
  Fd memory(static_cast<int>(::syscall(SYS_memfd_create, "calculation-filter", MFD_CLOEXEC)));
  if (memory.get() < 0 || seccomp_export_bpf(ctx, memory.get()) != 0) return std::nullopt;
  struct stat info {};
  if (::fstat(memory.get(), &info) != 0 || info.st_size <= 0 ||
      info.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0)
    return std::nullopt;
  std::vector<sock_filter> program(static_cast<std::size_t>(info.st_size) / sizeof(sock_filter));
  if (::pread(memory.get(), program.data(), static_cast<std::size_t>(info.st_size), 0) !=
      info.st_size)
    return std::nullopt;
  return program;
}

// The hook of one run. Everything it uses was made by the parent; in the child it only makes
// system calls.
class Fence final : public process::PreExecHook {
 public:
  Fence(int ruleset, std::vector<sock_filter> filter, const Budget& budget, rlim_t descriptors)
      : ruleset_(ruleset), filter_(std::move(filter)), descriptors_(descriptors) {
    program_.len = static_cast<unsigned short>(filter_.size());
    program_.filter = filter_.data();
    limits_ = {{
        {RLIMIT_CPU, {budget.cpu_seconds, budget.cpu_seconds + 1}},
        {RLIMIT_NOFILE, {64, 64}},
        {RLIMIT_FSIZE, {budget.file_bytes, budget.file_bytes}},
        {RLIMIT_CORE, {0, 0}},
        {RLIMIT_NPROC, {1, 1}},
    }};
  }
  ~Fence() override { ::close(ruleset_); }

  int run() noexcept override {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (const int error = drop_capabilities(); error != 0) return error;
    if (::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
    close_inherited();
    for (const auto& [resource, limit] : limits_) {
      if (::setrlimit(resource, &limit) != 0) return errno;
    }
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program_) != 0) return errno;
    return 0;
  }

 private:
  // Bounding set, ambient set, then effective, permitted and inheritable: a root parent lends
  // the child nothing. Without CAP_SETPCAP the bounding set cannot shrink, but such a child has
  // nothing to lend either.
  static int drop_capabilities() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return errno;
    const bool can_drop = (data[0].effective & (1U << CAP_SETPCAP)) != 0;
    for (int capability = 0; capability < 64; ++capability) {
      if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) break;
      if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && can_drop) return errno;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    return 0;
  }

  // Every descriptor above standard error is closed at exec (the runner's report pipe too, which
  // must stay open until then).
  void close_inherited() const noexcept {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (rlim_t fd = 3; fd < descriptors_; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  int ruleset_;
  std::vector<sock_filter> filter_;
  sock_fprog program_{};
  rlim_t descriptors_;
  std::array<std::pair<int, rlimit>, 5> limits_{};
};

}  // namespace

bool kernel_can_fence() {
  if (landlock_abi() < 1) return false;
  // Seccomp filters are there when asking for the filter mode's actions succeeds.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

std::expected<void, Error> resource_limits(process::Command& command, const Budget& budget,
                                           const Runtime& runtime, const RunPaths& paths,
                                           Sockets sockets) {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur > kMaxDescriptorLimit)
    return std::unexpected(Error::Unavailable);
  if (!kernel_can_fence()) return std::unexpected(Error::Unavailable);
  auto filter = make_filter(sockets);
  if (!filter) return std::unexpected(Error::Unavailable);
  const auto ruleset = make_ruleset(runtime, paths);
  if (!ruleset) return std::unexpected(Error::Unavailable);
  command.pre_exec =
      std::make_shared<Fence>(*ruleset, std::move(*filter), budget, descriptors.rlim_cur);
  return {};
}

}  // namespace agent::rfq::calculation::sandbox
