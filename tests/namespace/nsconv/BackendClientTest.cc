//------------------------------------------------------------------------------
// Registry of shared key-value clients and the options of contact details
//------------------------------------------------------------------------------
#include "namespace/ns_telddb/BackendClient.hh"

#include "tclient/Handshake.hh"
#include "tclient/TClient.hh"

#include <gtest/gtest.h>

using kiv::BackendClient;
using kiv::TdrContactDetails;

namespace {

// Nothing listens on port 1 of the loopback address: clients are created
// and connect (unsuccessfully) in the background, which is all the
// registry needs.
TdrContactDetails
details(std::vector<tclient::Endpoint> eps, const std::string& pw = "")
{
  return TdrContactDetails(tclient::Members(std::move(eps)), pw);
}

class BackendClientTest : public ::testing::Test {
protected:
  void TearDown() override { BackendClient::Finalize(); }
};

} // namespace

TEST_F(BackendClientTest, RegistryKeys)
{
  EXPECT_EQ(BackendClient::buildKey(details({{"h1", 7777}}), "default"),
            "default:h1:7777");
  EXPECT_EQ(BackendClient::buildKey(details({{"h1", 1}, {"h2", -5}}), "t"),
            "t:h1:1 h2:-5");
  EXPECT_EQ(BackendClient::buildKey(details({}), "tag"), "tag");
  // The password is not part of the key
  EXPECT_EQ(BackendClient::buildKey(details({{"h", 2}}, "secret"), "x"), "x:h:2");
}

TEST_F(BackendClientTest, SharedClientsByTagAndMembers)
{
  auto a = details({{"127.0.0.1", 1}});
  tclient::TClient* c1 = BackendClient::getInstance(a, "default");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(BackendClient::getInstance(a, "default"), c1);
  EXPECT_EQ(BackendClient::size(), 1u);
  // Only the password differs: the first client is handed out
  EXPECT_EQ(BackendClient::getInstance(details({{"127.0.0.1", 1}}, "pw"), "default"), c1);
  EXPECT_EQ(BackendClient::size(), 1u);
  // Another tag, another client
  tclient::TClient* c2 = BackendClient::getInstance(a, "other");
  EXPECT_NE(c2, c1);
  // Same endpoints in another order: another key, another client
  auto ab = details({{"127.0.0.1", 1}, {"127.0.0.2", 1}});
  auto ba = details({{"127.0.0.2", 1}, {"127.0.0.1", 1}});
  tclient::TClient* c3 = BackendClient::getInstance(ab, "default");
  tclient::TClient* c4 = BackendClient::getInstance(ba, "default");
  EXPECT_NE(c3, c4);
  EXPECT_EQ(BackendClient::size(), 4u);

  BackendClient::Finalize();
  EXPECT_EQ(BackendClient::size(), 0u);
  EXPECT_NE(BackendClient::getInstance(a, "default"), nullptr);
  EXPECT_EQ(BackendClient::size(), 1u);
}

TEST_F(BackendClientTest, ContactDetailOptions)
{
  for (const std::string pw : {"", "s3cret"}) {
    tclient::Options opts = details({{"h", 1}}, pw).constructOptions();
    EXPECT_TRUE(opts.transparentRedirects);
    EXPECT_EQ(opts.retryStrategy.getMode(),
              tclient::RetryStrategy::Mode::kRetryWithTimeout);
    EXPECT_EQ(opts.retryStrategy.getTimeout(), std::chrono::seconds(120));
    EXPECT_EQ(opts.retryStrategy.getRetries(), 0);
    EXPECT_TRUE(opts.backpressureStrategy.active());
    EXPECT_EQ(opts.backpressureStrategy.getRequestLimit(), 262144u);
    EXPECT_FALSE(opts.tlsconfig.active);
    EXPECT_TRUE(opts.tlsconfig.verify);
    EXPECT_TRUE(opts.tlsconfig.certificatePath.empty());
    EXPECT_TRUE(opts.tlsconfig.capath.empty());
    EXPECT_TRUE(opts.ensureConnectionIsPrimed);
    EXPECT_EQ(opts.tcpTimeout, std::chrono::seconds(2));
    EXPECT_EQ(opts.logger, nullptr);
    EXPECT_EQ(opts.messageListener, nullptr);
    EXPECT_EQ(opts.mPerfCb, nullptr);
    EXPECT_TRUE(opts.exclusivePubsub);

    if (pw.empty()) {
      EXPECT_EQ(opts.handshake, nullptr);
    } else {
      ASSERT_NE(opts.handshake, nullptr);
      EXPECT_NE(dynamic_cast<tclient::HmacAuthHandshake*>(opts.handshake.get()), nullptr);
    }
  }
}
