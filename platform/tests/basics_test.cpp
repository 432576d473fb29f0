/*
 * Tests the slot's default on first use and its nested scoped overrides, the Unix socket helpers
 * for listening, connecting, whole-buffer sends and strerror-text errors, and UniqueFd's ownership
 * moves.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "lumarel/testing/files.hpp"
#include "platform/slot.hpp"
#include "platform/unix_socket.hpp"

namespace {

TEST(Slot, DefaultOnFirstUseAndAfterAResetScopedOverridesNest) {
  int made = 0;
  // The factory counts its calls, so each value shows how many times the slot built its default.
  platform::Slot<int> slot([&] { return std::make_shared<int>(++made); });
  EXPECT_EQ(*slot.get(), 1);
  EXPECT_EQ(*slot.get(), 1);
  {
    platform::ScopedSlot<int> outer(slot, std::make_shared<int>(10));
    EXPECT_EQ(*slot.get(), 10);
    {
      platform::ScopedSlot<int> inner(slot, std::make_shared<int>(20));
      EXPECT_EQ(*slot.get(), 20);
    }
    EXPECT_EQ(*slot.get(), 10);
  }
  EXPECT_EQ(*slot.get(), 1);
  // Clearing the slot makes the next get build a fresh default, which the counter shows as 2.
  slot.exchange(nullptr);
  EXPECT_EQ(*slot.get(), 2);
}

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Under /tmp, so that a socket's path stays short enough for its address.
  lumarel::testing::TempDir tmp_{"lumarel-sock", "/tmp"};
  std::string dir_ = tmp_.path();
};

TEST_F(UnixSocket, ListenConnectAndSendAll) {
  const std::string path = dir_ + "/s.sock";
  auto listener = platform::listen_unix(path, 4);
  ASSERT_TRUE(listener) << listener.error();
  auto client = platform::connect_unix(path);
  ASSERT_TRUE(client) << client.error();
  platform::UniqueFd server(::accept(listener->get(), nullptr, nullptr));
  ASSERT_TRUE(server);

  const std::string big(200000, 'x');  // more than one socket buffer: short writes happen
  std::string got;
  // The reader runs concurrently because the sender would block once the socket buffer fills; it
  // ends when read returns 0 after the client closes.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(server.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(platform::send_all(client->get(), big));
  EXPECT_EQ(client->close(), 0);
  reader.join();
  EXPECT_EQ(got, big);
}

TEST_F(UnixSocket, ErrorsNameTheCause) {
  auto missing = platform::connect_unix(dir_ + "/none.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));

  // Two hundred characters exceed sun_path, so listen fails before any socket is made.
  auto too_long = platform::listen_unix(dir_ + "/" + std::string(200, 'a'), 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), std::strerror(ENAMETOOLONG));

  const std::string path = dir_ + "/taken.sock";
  auto first = platform::listen_unix(path, 1);
  ASSERT_TRUE(first);
  auto second = platform::listen_unix(path, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::strerror(EADDRINUSE));
}

TEST_F(UnixSocket, SendToAClosedPeerFailsWithoutSignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  platform::UniqueFd a(pair[0]);
  ::close(pair[1]);
  // The peer is already closed, so send fails with EPIPE and, through MSG_NOSIGNAL, raises no
  // SIGPIPE that would end the test process.
  EXPECT_FALSE(platform::send_all(a.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
}

TEST(UniqueFd, MovesOwnershipAndClosesOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  platform::UniqueFd a(pair[0]);
  platform::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), pair[0]);
  // Assigning an empty UniqueFd is expected to close the held descriptor, which fcntl then reports
  // as invalid.
  b = platform::UniqueFd();
  EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
