// The update signature readers on any signature file: the minisign check never crashes and
// accepts a file only when it carries the trusted comment of the one genuine signature of the
// seed corpus, byte for byte; the signed-version check agrees with a plain word split of the
// trusted comment.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reference.hpp"
#include "updater.hpp"

using namespace lumarel_lib::updates;

namespace {

// A throwaway key made for this target; its secret half was discarded once the seed was signed.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key C9D2E62046E6F26B\n"
    "RWRr8uZGIObSyZ0erRmlN2p+PhEm2yJsh71/Is7owpcH2N9Vlid0sgim\n";
constexpr std::string_view kData = "lumarel fuzz release\n";
// The seed's trusted comment line, covered by its global signature.
constexpr std::string_view kTrustedComment = "trusted comment: lumarel 1.2.0";

std::vector<std::string> lines_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Words of the trusted comment, split at spaces and tabs only.
bool names_version(std::string_view file, const std::string& version) {
  const auto lines = lines_of(file);
  const std::string prefix = "trusted comment: ";
  if (lines.size() < 3 || lines[2].compare(0, prefix.size(), prefix) != 0) return false;
  std::string comment = lines[2].substr(prefix.size());
  for (char& c : comment)
    if (c == '\t') c = ' ';
  std::istringstream words(comment);
  for (std::string word; std::getline(words, word, ' ');)
    if (!word.empty() && word == version) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (minisign_verify(kPublicKey, file, kData)) {
    const auto lines = lines_of(file);
    FUZZ_CHECK(lines.size() >= 4);
    FUZZ_CHECK(lines[2] == kTrustedComment);
  }
  for (const std::string version : {"1.2.0", "1.0.0"}) {
    FUZZ_CHECK(bool(signed_for_version(file, version)) == names_version(file, version));
  }
  return 0;
}
