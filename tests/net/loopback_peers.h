// LoopbackPeersTest: a fixture with a listener on 127.0.0.1 and a way to open established
// connections to it whose accepted peers live until the end of the test, for the tests of code
// that keeps, pools or closes client sockets.
// Used from the test's own thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/network_address.h"
#include "net/apr_socket.h"
#include "net/listen_socket.h"
#include "tests/support/apr_init.h"

namespace lyr::test {

class LoopbackPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureAprInitialized();
    listener_ = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
    address_ = NetworkAddress(0x7F000001, listener_->boundPort());
  }

  // A socket of an established connection to the listener; its peer is kept in `peers_`.
  AprSocket connected() {
    AprSocket socket;
    socket.connect(address_, 1'000'000);
    peers_.push_back(listener_->accept(1'000'000));
    return socket;
  }

  std::unique_ptr<ListenSocketTCP> listener_;
  NetworkAddress address_;
  std::vector<std::unique_ptr<AprSocket>> peers_;
};

}  // namespace lyr::test
