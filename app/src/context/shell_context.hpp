#pragma once
// The application context as the webview shell sees it: identity, serving and the check of the
// shell's own page commands. The shell owns it from the build step on.

#include <memory>

#include "context/app_context.hpp"
#include "webshell/context.hpp"

namespace lumarel_lib {

class ShellAppContext final : public webshell::ShellContext {
 public:
  explicit ShellAppContext(AppContext context) : context_(std::move(context)) {}

  const AppContext& app_context() const { return context_; }

  std::string identifier() const override { return context_.config().identity.identifier; }
  std::string name() const override { return context_.package_info().name; }
  std::string version() const override { return context_.package_info().version_text; }
  webshell::Result<webshell::Served> serve(const std::string& url) const override;
  webshell::Result<void> check_shell_command(const std::string& command, const std::string& label,
                                             bool local) const override;
  std::optional<webshell::Image> default_window_icon() const override;

 private:
  AppContext context_;
};

// Hands the context over to the shell.
std::shared_ptr<const webshell::ShellContext> shell_context(AppContext context);

}  // namespace lumarel_lib
