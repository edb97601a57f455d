#include "core/extension_socket.h"

#include <gmock/gmock.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "support/eventually.h"
#include "support/extension_client.h"

class ExtensionSocketTest : public testing::Test {
 protected:
  std::atomic<int> sum = 0;
  ExtensionSocket socket;
  const int port = socket.start(
      [this](const std::string&, const nlohmann::json& value) { sum += value.get<int>(); });
  const std::string announcement = concat(port, ":", socket.token());
};

TEST_F(ExtensionSocketTest, ClientWithoutTheTokenIsNeitherHeardNorTold) {
  for (const std::string& token :
       {std::string(), socket.token() + "0", std::string(100'000, 'x')}) {
    ExtensionClient stranger(concat(port, ":", token));
    stranger.send(socket.token());
    stranger.send(R"({"command": "add", "value": 1})");
    EXPECT_FALSE(socket.send("news", 1));
    EXPECT_EQ(stranger.receive(), std::nullopt);
  }
  EXPECT_EQ(sum, 0);

  ExtensionSocket second;
  EXPECT_NE(second.start({}), port);
  EXPECT_NE(second.token(), socket.token());
}

TEST_F(ExtensionSocketTest, BadMessagesAreSkipped) {
  ExtensionClient client(announcement);
  for (const char* line : {"{nonsense", "[]", R"({"command": 5, "value": 1})",
                           R"({"command": "a"})", R"({"command": "add", "value": "text"})"}) {
    client.send(line);
  }
  client.send(R"({"command": "add", "value": 7})");
  ASSERT_TRUE(eventually([&] { return sum == 7; }));

  EXPECT_TRUE(socket.send("news", "not UTF-8: \xff\n"));
  EXPECT_EQ(client.receive(), "{\"command\":\"news\",\"value\":\"not UTF-8: \uFFFD\\n\"}\r\n");
}

TEST_F(ExtensionSocketTest, ClientThatStopsReadingIsDroppedAndHoldsNobodyUp) {
  ExtensionClient stuck(announcement);
  ASSERT_TRUE(eventually([&] { return socket.send("news", 1); }));
  const std::string long_text(100'000, 'x');
  ASSERT_TRUE(eventually([&] { return !socket.send("news", long_text); }));

  ExtensionClient next(announcement);
  ASSERT_TRUE(eventually([&] { return socket.send("news", 2); }));
  EXPECT_EQ(next.receive(), "{\"command\":\"news\",\"value\":2}\r\n");
}
