// The update manifest reader on any body: it never crashes or throws; an offer it makes has a
// version newer than the running one, an HTTPS download and a signature, all as the manifest
// says them; version precedence is a strict order on the versions it understands.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reference.hpp"
#include "updater.hpp"

using namespace lumarel_lib::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string current = "1.1.0";
  const auto read = read_manifest(body, current);
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object()) FUZZ_CHECK(!read && read.error().no_manifest);
  if (read && read.value()) {
    const Update& offer = *read.value();
    FUZZ_CHECK(newer_version(offer.version, current) == true);
    FUZZ_CHECK(offer.url.rfind("https://", 0) == 0);
    FUZZ_CHECK(manifest["version"] == offer.version && manifest["url"] == offer.url &&
               manifest["signature"] == offer.signature);
    FUZZ_CHECK(offer.current_version == current);
  }

  // Two versions from the body's two halves: never each newer than the other.
  const std::string_view a = body.substr(0, size / 2), b = body.substr(size / 2);
  const auto ab = newer_version(a, b), ba = newer_version(b, a);
  FUZZ_CHECK(ab.has_value() == ba.has_value());
  if (ab) FUZZ_CHECK(!(*ab && *ba));
  if (const auto aa = newer_version(a, a)) FUZZ_CHECK(!*aa);
  return 0;
}
