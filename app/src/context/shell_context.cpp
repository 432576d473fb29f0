/*
 * Adapts the application context to the webview shell's interface. Served responses are copied
 * into the shell's types, and shell command checks are rebuilt as a page call for the permission
 * authority.
 */
#include "context/shell_context.hpp"

namespace lumarel_lib {

webshell::Result<webshell::Served> ShellAppContext::serve(const std::string& url) const {
  auto r = context_.serve(url);
  if (!r) return webshell::unexpected(r.error());
  webshell::Served s;
  s.body.assign(r->body.begin(), r->body.end());
  s.content_type = std::move(r->content_type);
  for (Header& h : r->headers) s.headers.emplace_back(std::move(h.name), std::move(h.value));
  return s;
}

webshell::Result<void> ShellAppContext::check_shell_command(const std::string& command,
                                                            const std::string& label, bool local) const {
  // The shell has already told local pages from others by their URL.
  const std::string name = std::string(SHELL_COMMAND_PREFIX) + command;
  // Local pages get the origin followed by "/", which passes is_local_origin. Other pages get an
  // empty origin, which never passes, so local-only commands are refused to them.
  const std::string origin = local ? std::string(APP_ORIGIN) + "/" : std::string();
  // Only the admission step runs here, without any handler lookup, and a refusal is passed on as
  // the shell's error.
  auto r = context_.permissions().check({name, label, origin});
  if (!r) return webshell::unexpected(r.error());
  return {};
}

std::optional<webshell::Image> ShellAppContext::default_window_icon() const {
  const Icon& icon = context_.default_window_icon();
  return webshell::Image{icon.width, icon.height, icon.rgba};
}

std::shared_ptr<const webshell::ShellContext> shell_context(AppContext context) {
  return std::make_shared<const ShellAppContext>(std::move(context));
}

}  // namespace lumarel_lib
