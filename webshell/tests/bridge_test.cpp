// A page's call as the bridge reads it from the text the page posted.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webshell/app.hpp"

namespace webshell {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BridgeMessage, CallsAreReadAndHostileOnesRefusedWithAReason) {
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "{\"a\":";
    return text + "1" + std::string(60000, '}');
  }();
  const std::string long_key(100000, 'k');
  struct Case {
    const char* what;
    std::string text;
    std::optional<Json> args;      // read: the arguments
    std::string command = "echo";  // read: the command
    const char* error = "";        // refused: a part of the reason
  } cases[] = {
      {"a call", R"({"cmd":"echo","args":{"a":[1,2]}})", Json{{"a", {1, 2}}}},
      {"no arguments", R"({"cmd":"echo"})", Json::object()},
      {"the deepest nesting allowed", R"({"cmd":"echo","args":)" + nested(kBridgeMaxDepth - 1) + "}",
       Json::parse(nested(kBridgeMaxDepth - 1))},
      {"brackets inside a string", R"({"cmd":"echo","args":")" + std::string(60000, '[') + "\"}",
       Json(std::string(60000, '['))},
      {"equal keys in different objects", R"({"cmd":"echo","args":{"a":{"k":1},"b":{"k":2}}})",
       Json{{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}},
      {"one level too deep", R"({"cmd":"echo","args":)" + nested(kBridgeMaxDepth) + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"arrays 60,000 deep", R"({"cmd":"echo","args":)" + nested(60000) + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"objects 60,000 deep", R"({"cmd":"echo","args":)" + deep_objects + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"a preference given twice", R"({"cmd":"set_island_prefs","args":{"prefs":{"width":500,"width":640}}})",
       std::nullopt, "", "the key \"width\" is given twice"},
      {"the command given twice", R"({"cmd":"get_state","cmd":"quit_app"})", std::nullopt, "",
       "the key \"cmd\" is given twice"},
      {"a huge key given twice", "{\"cmd\":\"echo\",\"" + long_key + "\":1,\"" + long_key + "\":2}",
       std::nullopt, "", "is given twice"},
      {"a command name past any command's", "{\"cmd\":\"" + std::string(100000, 'c') + "\"}", std::nullopt,
       "", "the command name is too long"},
      {"not JSON", "{\"cmd\":", std::nullopt, "", "malformed bridge message"},
      {"not an object", R"(["echo"])", std::nullopt, "", "malformed bridge message"},
      {"no command", R"({"args":{}})", std::nullopt, "", "malformed bridge message"},
      {"a command that is not text", R"({"cmd":7})", std::nullopt, "", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_bridge_message(c.text);
    if (c.args) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->command, c.command);
      EXPECT_EQ(read->args, *c.args);
    } else {
      ASSERT_FALSE(read) << read->command;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      EXPECT_EQ(read.error().rfind("malformed bridge message", 0), 0u) << read.error();
      EXPECT_LT(read.error().size(), 200u) << "the reason echoes little of the message";
    }
  }
}

}  // namespace
}  // namespace webshell
