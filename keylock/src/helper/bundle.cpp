/*
 * Builds, stages and fingerprints the keyboard helper's application bundle. stage_bundle makes a
 * private per-process directory and fills it either with a verified embedded helper or with a
 * bundle built from the running executable and signed. It then takes a SHA-256 digest over the
 * bundle's sorted file list, which later steps compare against. The copy and listing helpers
 * refuse links and non-regular files. write_bundle replaces a path only after check_replaceable
 * shows it holds an old helper bundle that does not contain the running executable.
 */
#include "keylock/helper/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unix_socket.hpp"

namespace keylock::mac_helper {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

std::string label() { return std::string(HELPER_LABEL); }

// An empty dir gives "/name"; a dir ending in '/' gets no second slash.
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A lone "/" is kept, so the root never becomes empty.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Mode 0666 is narrowed by the umask; close is checked because a write error can surface only
// there.
TextResult write_new_file(const std::string& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return platform::unexpected(os_error(errno));
  if (!platform::write_all(fd.get(), text)) return platform::unexpected(os_error(errno));
  if (fd.close() != 0) return platform::unexpected(os_error(errno));
  return {};
}

// Empty parts are dropped: "a//b/" gives {"a", "b"}. The loop runs while start <= size so the last
// part is taken: for "a/b", slash 1 pushes "a", then npos becomes 3 and pushes "b".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whether the path holds one of our helper bundles, judged by its property list.
bool is_helper_bundle(const std::string& bundle) {
  struct stat st {};
  // lstat, so a link to a directory does not count as a bundle.
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string plist = join(bundle, "Contents/Info.plist");
  // O_NONBLOCK keeps an open of a pipe from hanging; the fstat check then rejects it.
  platform::UniqueFd fd(::open(plist.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text(64 * 1024, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n <= 0) return false;
  text.resize(static_cast<std::size_t>(n));
  // Only the bytes of a single read, up to 64 KiB, are searched, and the identifier must appear
  // exactly as info_plist writes it, with no whitespace between the tags.
  return text.find("<key>CFBundleIdentifier</key><string>" + label() + "</string>") != std::string::npos;
}

// Both paths are resolved, links included, and compared element by element, so /a/bc is not inside
// /a/b. Either path failing to resolve gives false.
bool holds(const std::string& folder, const std::string& path) {
  std::error_code ec;
  fs::path f = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  auto [fe, pe] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fe == f.end();
}

// A bundle path is replaced only when that cannot destroy anything but an old helper bundle.
TextResult check_replaceable(const std::string& bundle, const std::string& executable) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) {
    // Nothing there means nothing to destroy; any other lstat error fails.
    if (errno == ENOENT) return {};
    return platform::unexpected(os_error(errno));
  }
  if (!is_helper_bundle(bundle)) {
    return platform::unexpected("refusing to replace " + bundle + ": it is not a helper bundle");
  }
  // write_bundle removes the bundle and then copies the running executable, so a bundle holding
  // that executable would be deleted before it was copied.
  if (holds(bundle, executable)) {
    return platform::unexpected("refusing to replace " + bundle + ": it holds the running executable");
  }
  return {};
}

// The executable is expected at <bundle>/Contents/MacOS/<name>. The candidate is EMBEDDED_HELPER
// under Contents, and it is used only if it is a directory.
std::optional<std::string> embedded_helper() {
  std::string exe = platform::paths()->executable();
  if (exe.empty()) return std::nullopt;
  fs::path macos = fs::path(exe).parent_path();
  fs::path contents = macos.parent_path();
  std::error_code ec;
  if (macos.empty() || contents.empty() || !fs::exists(macos, ec) || !fs::exists(contents, ec)) {
    return std::nullopt;
  }
  fs::path candidate = contents / std::string(EMBEDDED_HELPER);
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate.string();
}

// Without code signing (Linux) an embedded helper cannot be verified, so it is never used.
bool embedded_helper_verifies(const std::string& candidate) {
  const std::string codesign = platform::paths()->codesign;
  if (codesign.empty()) return false;
  // The requirement accepts only an Apple-anchored signature whose identifier is the helper label.
  // A run that cannot start or that exits non-zero counts as unverified.
  auto run = platform::run_process(
      codesign,
      {"--verify", "--strict", "-R=anchor apple generic and identifier \"" + label() + "\"", candidate});
  return run && run->succeeded();
}

// Another user could otherwise plant or swap files in a predictable folder of a shared temporary
// directory before the digest is taken.
TextResult make_private_directory(const std::string& dir) {
  // mkdir fails if the path exists, so stage_bundle removes it first. The checks then require a
  // real directory owned by this effective user with no group or other bits.
  if (::mkdir(dir.c_str(), 0700) != 0) return platform::unexpected("create " + dir + ": " + os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::unexpected("create " + dir + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return platform::unexpected("the staging directory " + dir + " is not private");
  }
  return {};
}

}  // namespace

// The body is inserted as is, so its keys and values must already be valid XML.
std::string plist_document(std::string_view body) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  text += body;
  text += "</dict>\n</plist>\n";
  return text;
}

// Values are not escaped. The identifier line has exactly the form is_helper_bundle searches for,
// and the one version number fills both version keys.
std::string info_plist() {
  const std::string version = std::to_string(HELPER_VERSION);
  auto string_key = [](std::string_view key, std::string_view value) {
    return "  <key>" + std::string(key) + "</key><string>" + std::string(value) + "</string>\n";
  };
  std::string body;
  body += string_key("CFBundleIdentifier", label());
  body += string_key("CFBundleName", "Lumarel Keyboard Helper");
  body += string_key("CFBundleDisplayName", "Lumarel Keyboard Helper");
  body += string_key("CFBundleExecutable", EXECUTABLE_NAME);
  body += string_key("CFBundlePackageType", "APPL");
  body += string_key("CFBundleShortVersionString", version);
  body += string_key("CFBundleVersion", version);
  body += "  <key>LSUIElement</key><true/>\n";
  body += string_key("LSMinimumSystemVersion", "11.0");
  return plist_document(body);
}

TextResult copy_bundle_file(const std::string& from, const std::string& to) {
  // No link is followed and nothing but a regular file is read, so a file swapped for a link or a
  // pipe after the listing cannot redirect the copy.
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return platform::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return platform::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return platform::unexpected(std::string("not a regular file"));
  // The copy starts at 0600 and refuses a link at the target. It gets the source's mode, setuid,
  // setgid and sticky bits included, only after all bytes are written.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return platform::unexpected(os_error(errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      // EAGAIN can come from the non-blocking open, so it is retried like EINTR.
      if (errno == EINTR || errno == EAGAIN) continue;
      return platform::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (!platform::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      return platform::unexpected(os_error(errno));
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return platform::unexpected(os_error(errno));
  if (out.close() != 0) return platform::unexpected(os_error(errno));
  return {};
}

// Files go in bundle_files order, each parent directory created as needed with default modes.
// after_copy sees the relative path and the copy's path, and its first failure stops the copy and
// is returned unchanged.
TextResult copy_bundle(
    const std::string& from, const std::string& to,
    const std::function<TextResult(const std::string& rel, const std::string& copy)>& after_copy) {
  auto files = bundle_files(from);
  if (!files) return platform::unexpected(files.error());
  for (const std::string& rel : *files) {
    const std::string target = join(to, rel);
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) return platform::unexpected(ec.message());
    if (auto copied = copy_bundle_file(join(from, rel), target); !copied) {
      return platform::unexpected("copy " + rel + ": " + copied.error());
    }
    if (after_copy) {
      if (auto after = after_copy(rel, target); !after) return after;
    }
  }
  return {};
}

// The bundle ends up as Contents/MacOS/EXECUTABLE_NAME, a copy of the running executable, plus a
// generated Contents/Info.plist.
TextResult write_bundle(const std::string& bundle) {
  const std::string exe = platform::paths()->executable();
  if (exe.empty()) return platform::unexpected(std::string("could not find the running executable"));
  if (auto ok = check_replaceable(bundle, exe); !ok) return ok;

  std::error_code ec;
  fs::remove_all(bundle, ec);
  fs::create_directories(join(bundle, "Contents/MacOS"), ec);
  if (ec) return platform::unexpected(ec.message());
  if (auto copied = copy_bundle_file(exe, join(bundle, "Contents/MacOS/" + std::string(EXECUTABLE_NAME)));
      !copied) {
    return copied;
  }
  return write_new_file(join(bundle, "Contents/Info.plist"), info_plist());
}

// Recurses through directory and appends each file's path relative to root. A link anywhere fails
// the walk; sockets and pipes are listed, and copy_bundle_file later rejects them as not regular.
TextResult bundle_files_walk(const std::string& root, const std::string& directory,
                             std::vector<std::string>& list) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return platform::unexpected("read " + directory + ": " + os_error(errno));
  struct Closer {
    DIR* d;
    // Closes the directory on every return, errors included.
    ~Closer() { ::closedir(d); }
  } closer{dir};

  const std::string prefix = root.back() == '/' ? root : root + "/";
  for (;;) {
    // readdir signals both the end and an error with null, so errno is cleared first to tell them
    // apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return platform::unexpected(os_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = join(directory, name);
    unsigned char type = entry->d_type;
    // Some file systems give no entry type, so lstat decides, without following links.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return platform::unexpected(os_error(errno));
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (auto walked = bundle_files_walk(root, full, list); !walked) return walked;
    } else if (type == DT_LNK) {
      return platform::unexpected("unexpected link in helper bundle: " + full);
    } else {
      list.push_back(full.substr(prefix.size()));
    }
  }
  return {};
}

void sort_bundle_paths(std::vector<std::string>& paths) {
  // Compares by path components, not raw text: "a/b" sorts before "a-b", because "a" is a prefix
  // of "a-b", although '-' is below '/'. The order does not depend on readdir, so the digest is
  // repeatable.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    auto ca = components(a), cb = components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  });
}

platform::Expected<std::vector<std::string>, std::string> bundle_files(const std::string& root) {
  const std::string base = without_trailing_slashes(root);
  std::vector<std::string> list;
  if (auto walked = bundle_files_walk(base, base, list); !walked) return platform::unexpected(walked.error());
  sort_bundle_paths(list);
  return list;
}

// Lowercase, high nibble first: byte 0x3c becomes "3c".
std::string sha256_hex(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

platform::Expected<std::string, std::string> file_sha256_hex(const std::string& path) {
  if (sodium_init() < 0) return platform::unexpected(std::string("libsodium could not start"));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return platform::unexpected("read " + path + ": " + os_error(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // Only EINTR is retried; any other read error fails the digest.
      if (errno == EINTR) continue;
      return platform::unexpected(os_error(errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, out);
  return sha256_hex(out);
}

// The outer hash takes each file in sorted order as relative path, NUL, that file's hex SHA-256,
// NUL. Renaming a file or moving content between files therefore changes the result. The NULs keep
// one field from running into the next, and an empty bundle hashes nothing.
platform::Expected<std::string, std::string> bundle_digest(const std::string& root) {
  if (sodium_init() < 0) return platform::unexpected(std::string("libsodium could not start"));
  auto files = bundle_files(root);
  if (!files) return platform::unexpected(files.error());
  const std::string base = without_trailing_slashes(root);
  crypto_hash_sha256_state outer;
  crypto_hash_sha256_init(&outer);
  auto feed = [&outer](std::string_view bytes) {
    crypto_hash_sha256_update(&outer, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  for (const std::string& rel : *files) {
    auto inner = file_sha256_hex(join(base, rel));
    if (!inner) return platform::unexpected(inner.error());
    feed(utf8_lossy(rel));
    feed(std::string_view("\0", 1));
    feed(*inner);
    feed(std::string_view("\0", 1));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&outer, out);
  return sha256_hex(out);
}

std::string staging_directory() {
  // The pid keeps concurrent processes from sharing a staging directory.
  return join(platform::paths()->temp(), std::string(STAGING_PREFIX) + std::to_string(::getpid()));
}

std::string signing_identity() {
  // The variable wins when its value is unchanged by utf8_lossy and not blank. Otherwise
  // DEV_IDENTITY is used if security lists it in quotes, and the ad hoc identity is the last
  // resort.
  if (const char* value = std::getenv(SIGN_IDENTITY_VARIABLE); value != nullptr) {
    std::string text = value;
    if (utf8_lossy(text) == text && !trim(text).empty()) return text;
  }
  auto listed = platform::run_process(platform::paths()->security, {"find-identity", "-p", "codesigning"});
  std::string quoted = "\"";
  quoted.append(DEV_IDENTITY).push_back('"');
  if (listed && utf8_lossy(listed->out).find(quoted) != std::string::npos) {
    return std::string(DEV_IDENTITY);
  }
  return std::string(ADHOC_IDENTITY);
}

Result<void> build_signed_bundle(const std::string& bundle) {
  if (auto written = write_bundle(bundle); !written)
    return platform::unexpected(Error::failed(written.error()));
  // Linux has no code signing: the bundle stays unsigned and the digest alone vouches for it.
  if (platform::paths()->codesign.empty()) return {};
  const std::string identity = signing_identity();
  // --force replaces any signature the copied executable already carries; the identifier is set to
  // the helper label.
  auto signed_ = platform::run_process(platform::paths()->codesign,
                                       {"--force", "--sign", identity, "--identifier", label(), bundle});
  if (!signed_) return platform::unexpected(Error::failed(signed_.error()));
  if (!signed_->succeeded()) {
    return platform::unexpected(Error::failed("couldn't sign the helper with \"" + identity +
                                              "\": " + std::string(trim(utf8_lossy(signed_->err)))));
  }
  return {};
}

Result<StagedBundle> stage_bundle() {
  StagedBundle staged;
  staged.directory = staging_directory();
  std::error_code ec;
  // Clears a previous staging directory of the same pid so mkdir in make_private_directory can
  // succeed.
  fs::remove_all(staged.directory, ec);
  if (auto made = make_private_directory(staged.directory); !made) {
    return platform::unexpected(Error::failed(made.error()));
  }
  staged.bundle = join(staged.directory, BUNDLE_NAME);

  auto candidate = embedded_helper();
  // The embedded helper is copied only when its signature verifies; otherwise, or when there is
  // none, a bundle is built and signed in place.
  if (candidate && embedded_helper_verifies(*candidate)) {
    if (auto copied = copy_bundle(*candidate, staged.bundle); !copied) {
      return platform::unexpected(Error::failed(copied.error()));
    }
  } else if (auto built = build_signed_bundle(staged.bundle); !built) {
    return platform::unexpected(built.error());
  }

  // The digest is taken from the staged copy, after signing, so it covers exactly the files that
  // will be installed.
  auto digest = bundle_digest(staged.bundle);
  if (!digest) return platform::unexpected(Error::failed(digest.error()));
  staged.digest = *digest;
  return staged;
}

}  // namespace keylock::mac_helper
