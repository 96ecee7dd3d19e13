// SPDX-License-Identifier: GPL-3.0-or-later
// The read rules every line keeps (tests/support/line_conformance.h) on a network port: socket://
// to a server the test plays on the loopback. Real clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "device/com32.h"
#include "tests/support/line_conformance.h"
#include "tests/support/line_waits.h"
#include "tests/support/posix_far_end.h"

namespace tarvisp {
namespace {

// The server's side of the connection the near end opens, which waits on the line (as on the
// real clock) or in slices (as on the window's).
class SocketFarEnd : public testing::PosixFarEnd {
 public:
  explicit SocketFarEnd(bool linesBlock = true) : PosixFarEnd(linesBlock) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SocketFarEnd() { ::close(listener_); }

  HANDLE Open(Com32& com) {
    EXPECT_NE(port_, 0) << "no port to listen on";
    const HANDLE h = com.OpenDevice("socket://127.0.0.1:" + std::to_string(port_), 19200);
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (h > 0 && ::poll(&p, 1, 10'000) == 1)
      fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd_, 0) << "the near end never connected";
    return h;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

class SocketFarEndInSlices : public SocketFarEnd {
 public:
  static constexpr bool kLinesBlock = false;
  SocketFarEndInSlices() : SocketFarEnd(kLinesBlock) {}
};

INSTANTIATE_TYPED_TEST_SUITE_P(Socket, LineConformance, SocketFarEnd);
INSTANTIATE_TYPED_TEST_SUITE_P(SocketInSlices, LineConformance, SocketFarEndInSlices);
INSTANTIATE_TYPED_TEST_SUITE_P(Socket, LineWaits, SocketFarEnd);
INSTANTIATE_TYPED_TEST_SUITE_P(SocketInSlices, LineWaits, SocketFarEndInSlices);

}  // namespace
}  // namespace tarvisp
