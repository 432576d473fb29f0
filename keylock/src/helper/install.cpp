#include "keylock/helper/install.hpp"

#include "keylock/helper/roles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace keylock::mac_helper {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, std::string_view rel) {
  if (rel.empty()) return dir;
  return dir + "/" + std::string(rel);
}

bool lies_under_macos(std::string_view rel) { return rel.starts_with("Contents/MacOS/"); }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

TextResult copy_in(const std::string& staged, const std::string& target) {
  return copy_bundle(staged, target, [](const std::string& rel, const std::string& copy) {
    return root_own(copy, lies_under_macos(rel) ? 0755 : 0644);
  });
}

// Every folder from a file's parent up to the bundle's root becomes root's, 0755.
TextResult own_directories(const std::string& target) {
  auto files = bundle_files(target);
  if (!files) return platform::unexpected(files.error());
  for (const std::string& rel : *files) {
    std::string parent = rel;
    for (;;) {
      std::size_t slash = parent.rfind('/');
      parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
      if (auto owned = root_own(join(target, parent), 0755); !owned) return owned;
      if (parent.empty()) break;
    }
  }
  return {};
}

TextResult verify_copy(const std::string& target, const std::string& digest, const std::string& work) {
  auto actual = bundle_digest(target);
  if (!actual) return platform::unexpected(actual.error());
  if (!ascii_equal_ignoring_case(*actual, digest)) {
    remove_tree(work);
    return platform::unexpected(
        std::string("the staged helper doesn't match what the app built; nothing was installed"));
  }
  // Linux has no code signing: there the digest is the whole check.
  const std::string codesign = platform::paths()->codesign;
  if (codesign.empty()) return {};
  auto checked = platform::run_process(codesign, {"--verify", "--strict", target});
  if (!checked) return platform::unexpected("codesign: " + checked.error());
  if (!checked->succeeded()) {
    remove_tree(work);
    return platform::unexpected("the helper's signature didn't verify: " +
                                std::string(trim(utf8_lossy(checked->err))));
  }
  return {};
}

}  // namespace

std::string service_target() { return "system/" + std::string(HELPER_LABEL); }

std::string installed_executable() {
  return platform::paths()->installed_bundle + "/Contents/MacOS/" + std::string(EXECUTABLE_NAME);
}

platform::service::Job helper_job() {
  const std::string label(HELPER_LABEL);
  return {label,
          {installed_executable(), std::string(ROLE_DAEMON)},
          platform::paths()->log_dir + "/" + label + ".log"};
}

TextResult root_own(const std::string& path, unsigned mode) {
  if (::chown(path.c_str(), 0, 0) != 0)
    return platform::unexpected("chown " + path + ": " + std::strerror(errno));
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return platform::unexpected(std::string(std::strerror(errno)));
  return {};
}

TextResult install(const std::string& staged, const std::string& digest) {
  if (::geteuid() != 0) return platform::unexpected(std::string("must run as root"));
  const auto paths = platform::paths();
  const std::string& work = paths->install_work_dir;
  const std::string target = join(work, BUNDLE_NAME);

  // The new bundle is copied and checked before the running helper is touched, so that a bad
  // update leaves the old one running.
  std::error_code ec;
  fs::create_directories(paths->helper_tools_dir, ec);
  if (ec) return platform::unexpected(ec.message());
  remove_tree(work);
  // Made afresh: a work directory that could not be removed is not used.
  if (::mkdir(work.c_str(), 0700) != 0) return platform::unexpected(std::string(std::strerror(errno)));
  if (auto owned = root_own(work, 0700); !owned) return owned;
  if (auto copied = copy_in(staged, target); !copied) return copied;
  if (auto owned = own_directories(target); !owned) return owned;
  if (auto verified = verify_copy(target, digest, work); !verified) return verified;

  const auto service = platform::service::current();
  const auto job = helper_job();
  const bool had_job = service->defined(job);
  // Puts the old service back when the update fails after the old daemon was stopped.
  auto restore_job = [&](TextResult failure) {
    if (had_job) (void)service->start(job);
    return failure;
  };
  service->stop(job);
  platform::clock()->sleep_for(BOOTOUT_PAUSE);

  // The old bundle waits in the work directory until the new one is in place.
  const std::string previous = join(work, "previous");
  struct stat st {};
  const bool had_bundle = ::lstat(paths->installed_bundle.c_str(), &st) == 0;
  if (had_bundle && ::rename(paths->installed_bundle.c_str(), previous.c_str()) != 0) {
    return restore_job(platform::unexpected(std::string(std::strerror(errno))));
  }
  if (::rename(target.c_str(), paths->installed_bundle.c_str()) != 0) {
    int err = errno;
    if (had_bundle) ::rename(previous.c_str(), paths->installed_bundle.c_str());
    return restore_job(platform::unexpected(std::string(std::strerror(err))));
  }
  remove_tree(work);
  ::unlink(paths->older_helper.c_str());

  // Written as one step: a failure leaves the old definition whole for the restart.
  if (auto defined = service->define(job); !defined) return restore_job(defined);
  return service->start(job);
}

}  // namespace keylock::mac_helper
