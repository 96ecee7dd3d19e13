// SPDX-License-Identifier: GPL-3.0-or-later
// A monitor's outlets on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "cli/outlet.h"
#include "cli/output.h"
#include "cli/output_posix.h"

namespace tarvisp::cli {
namespace {

constexpr char kReaderWent[] = "its reader went before the end";

class Descriptor final : public Outlet {
 public:
  // How a write is kept from waiting: the descriptor does not wait; send() is told not to; or it
  // may wait, and a write is only as long as poll() says fits (PIPE_BUF bytes fit a pipe at once).
  enum class Way { kNoWait, kSocket, kPolled };

  Descriptor(int fd, bool owned, Way way) : fd_(fd), owned_(owned), way_(way) {}
  ~Descriptor() override {
    if (owned_) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  std::size_t Write(std::string_view bytes, bool whole) override {
    if (!broken_.empty()) return bytes.size();
    const std::size_t room = kOutletStore - store_.size();
    const std::size_t kept = whole && bytes.size() > room ? 0 : std::min(bytes.size(), room);
    store_.append(bytes.substr(0, kept));
    Flush();
    return bytes.size() - kept;
  }

  std::size_t Drain() override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutletDrainMs);
    for (Flush(); !store_.empty() && broken_.empty(); Flush()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
    const std::size_t dropped = store_.size();
    store_.clear();
    return dropped;
  }

  const std::string& Broken() const override { return broken_; }

 private:
  // Writes what the reader takes now.
  void Flush() {
    if (store_.empty() || !broken_.empty()) return;
    const PipeSignalHeld held;
    std::size_t done = 0;
    while (done < store_.size()) {
      std::size_t length = store_.size() - done;
      if (way_ == Way::kPolled) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
        length = std::min<std::size_t>(length, PIPE_BUF);
      }
      const char* data = store_.data() + done;
      const ssize_t n = way_ == Way::kSocket
                            ? ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(fd_, data, length);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      broken_ = n < 0 && errno == EPIPE ? kReaderWent : Reason(n < 0 ? errno : EIO);
      break;
    }
    store_.erase(0, done);
  }

  int fd_;
  bool owned_;
  Way way_;
  std::string store_;
  std::string broken_;
};

// Takes `fd` from now on without waiting. Its file status flags belong to this program alone
// when `own`; otherwise (a descriptor it was given) a description of its own is opened on the
// same pipe or terminal, and failing that, writes are polled.
std::unique_ptr<Outlet> NoWait(int fd, bool own) {
  struct stat entry {};
  if (::fstat(fd, &entry) != 0 || S_ISREG(entry.st_mode) || S_ISBLK(entry.st_mode)) {
    // A file takes what it is given without a reader to wait for.
    return std::make_unique<Descriptor>(fd, own, Descriptor::Way::kNoWait);
  }
  if (S_ISSOCK(entry.st_mode)) {
    return std::make_unique<Descriptor>(fd, own, Descriptor::Way::kSocket);
  }
  if (own) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1) {
      return std::make_unique<Descriptor>(fd, true, Descriptor::Way::kNoWait);
    }
    return std::make_unique<Descriptor>(fd, true, Descriptor::Way::kPolled);
  }
  if (S_ISFIFO(entry.st_mode) || ::isatty(fd) == 1) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int mine = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (mine >= 0) return std::make_unique<Descriptor>(mine, true, Descriptor::Way::kNoWait);
  }
  return std::make_unique<Descriptor>(fd, false, Descriptor::Way::kPolled);
}

}  // namespace

std::unique_ptr<Outlet> DescriptorOutlet(int fd) {
  return NoWait(fd, false);
}

std::unique_ptr<Outlet> OpenLog(const std::string& path, std::string& why) {
  const OutputTarget target = ResolveOutput(path);
  if (why = Refusal(path, target); !why.empty()) return nullptr;
  if (target.descriptor >= 0) return NoWait(target.descriptor, false);
  if (target.direct) {
    bool last = true;
    int fd = HeldFor(path, last);
    if (fd < 0) fd = OpenDirect(path, target, why);
    return fd < 0 ? nullptr : NoWait(fd, true);
  }
  // The name the check resolved: a link put there since is not followed, and a pipe put there
  // since is not waited on.
  const int fd = ::open(target.file.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0666);
  if (fd < 0) {
    why = "cannot write " + path + ": " + Reason(errno);
    return nullptr;
  }
  return NoWait(fd, true);
}

}  // namespace tarvisp::cli
