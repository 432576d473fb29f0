/*
 * Checks shell_context, which wraps the built application context behind the interface the
 * webshell uses. That interface gives identity strings, serving with the body returned as a string
 * and the headers as a list of pairs, the default icon as a webshell::Image, and
 * check_shell_command, which takes a command, a window label and whether the request comes from
 * the local origin.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "context/shell_context.hpp"

using namespace lumarel_lib;

namespace {

TEST(ShellAppContext, ServesAndChecksForTheShell) {
  auto files = EmbeddedFiles::built_in();
  auto shell = shell_context(run::inner(files));
  EXPECT_EQ(shell->identifier(), "app.lumarel.desktop");
  EXPECT_EQ(shell->name(), "Lumarel");
  EXPECT_EQ(shell->version(), "1.1.0");

  std::string key(files.iterate().front().key);
  auto served = shell->serve("lumarel://localhost" + key);
  ASSERT_TRUE(served) << served.error();
  auto bytes = files.get(key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(served->body, std::string(bytes->begin(), bytes->end()));
  EXPECT_FALSE(served->content_type.empty());
  ASSERT_FALSE(served->headers.empty());
  // Access-Control-Allow-Origin must come first in the header list.
  EXPECT_EQ(served->headers.front(),
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "lumarel://localhost"}));

  auto icon = shell->default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // The same pixels as the first bundle icon, decoded by the shell's own PNG reader.
  std::ifstream png(LUMAREL_SOURCE_DIR "/app/config/icons/32x32.png", std::ios::binary);
  std::vector<std::uint8_t> png_bytes((std::istreambuf_iterator<char>(png)), {});
  auto decoded = webshell::Image::from_png(png_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  // The icon must equal an independent decode of the same PNG file, pixel for pixel.
  EXPECT_EQ(*icon, *decoded);

  EXPECT_TRUE(shell->check_shell_command("event|listen", "island-12", true));
  EXPECT_TRUE(shell->check_shell_command("window|start_dragging", "welcome", true));
  // The same allowed command and label is refused when the third argument reports a non-local
  // origin.
  EXPECT_FALSE(shell->check_shell_command("event|listen", "island-12", false));
  EXPECT_FALSE(shell->check_shell_command("event|listen", "island", true));
  auto refused = shell->check_shell_command("updater|check", "main", true);
  ASSERT_FALSE(refused);
  // A refusal's error names the refused command.
  EXPECT_NE(refused.error().find("updater|check"), std::string::npos);
}

}  // namespace
