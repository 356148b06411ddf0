#include "http/serving/loop_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback TCP connection: the loop's side as a LoopSocket, and its peer.
class LoopSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(socket_);
  }

  // Reads the loop's side dry, as its user must before the wait.
  std::string drain() {
    std::string got;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buffer, static_cast<size_t>(n));
    }
  }

  // Starts the wait; its outcome lands in done.
  void startWait() {
    done_.reset();
    socket_.AsyncWaitAfterDrain([this](const boost::system::error_code& ec) { done_ = ec; });
  }

  // Runs the loop until the wait has ended or limit has passed.
  void runUntilDone(std::chrono::milliseconds limit = 2000ms) {
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
  }

  // Reads the socket dry and waits, until a wait stays queued: a wait may
  // end for input that came before the read (or, the first on a socket, at
  // once), but not again and again with nothing come.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      drain();
      startWait();
      io_.restart();
      io_.poll();
      if (!done_) return;
    }
    FAIL() << "the wait keeps ending with nothing come";
  }

  asio::io_context io_;
  LoopSocket socket_{io_.get_executor()};
  tcp::socket peer_{io_};
  std::optional<boost::system::error_code> done_;
};

TEST_F(LoopSocketTest, AWaitAfterADrainEndsWhenInputComes) {
  for (const std::string text : {"first", "second", "third"}) {
    ASSERT_NO_FATAL_FAILURE(settle());
    asio::write(peer_, asio::buffer(text));
    runUntilDone();
    ASSERT_TRUE(done_) << "no end for input that came";
    EXPECT_FALSE(*done_) << done_->message();
    EXPECT_EQ(drain(), text);
  }
}

// Input that came while no wait was queued, after the drain: the next wait
// ends at once, though the input's event has been taken in already.
TEST_F(LoopSocketTest, InputThatCameWhileNoWaitWasQueuedEndsTheNextWaitAtOnce) {
  ASSERT_NO_FATAL_FAILURE(settle());
  asio::write(peer_, asio::buffer("before", 6));
  runUntilDone();
  ASSERT_TRUE(done_);
  EXPECT_EQ(drain(), "before");

  asio::write(peer_, asio::buffer("between", 7));
  // The loop takes the event in while nothing waits on the socket: the
  // peer's read, which nothing answers, keeps the loop turning.
  char sink[1];
  peer_.async_read_some(asio::buffer(sink), [](const boost::system::error_code&, size_t) {});
  io_.restart();
  for (int i = 0; i < 20; ++i) io_.run_one_for(5ms);

  startWait();
  io_.restart();
  io_.poll();
  ASSERT_TRUE(done_) << "the input that came before the wait was lost";
  EXPECT_FALSE(*done_);
  EXPECT_EQ(drain(), "between");
}

TEST_F(LoopSocketTest, TheEndOfTheInputAndACancelEndTheWait) {
  ASSERT_NO_FATAL_FAILURE(settle());
  socket_.cancel();
  runUntilDone();
  ASSERT_TRUE(done_) << "no end for the cancel";
  EXPECT_EQ(*done_, asio::error::operation_aborted);

  startWait();
  peer_.shutdown(tcp::socket::shutdown_send);
  runUntilDone();
  ASSERT_TRUE(done_) << "no end for the end of the input";
  EXPECT_FALSE(*done_);
  char byte;
  EXPECT_EQ(::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace http
