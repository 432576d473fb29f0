// The island preferences reader on any bytes: it never crashes, accepts only what a strict JSON
// parser accepts, and what it accepts comes back unchanged through the writer.

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reference.hpp"
#include "shell/island_prefs.hpp"

namespace {

using lumarel_lib::shell::IslandPrefs;

// Non-finite numbers are written as null, so they come back absent.
IslandPrefs finite_only(IslandPrefs p) {
  for (auto* field : {&p.width, &p.radius, &p.scale})
    if (*field && !std::isfinite(**field)) field->reset();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = lumarel_lib::shell::read_island_prefs(text);
  if (!read) return 0;
  FUZZ_CHECK(nlohmann::json::accept(text));
  const std::string written = lumarel_lib::shell::to_json_text(read.value());
  const auto again = lumarel_lib::shell::read_island_prefs(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again.value() == finite_only(read.value()));
  FUZZ_CHECK(lumarel_lib::shell::to_json_text(again.value()) == written);
  return 0;
}
