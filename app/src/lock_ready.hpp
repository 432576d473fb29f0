#pragma once
// Whether this session can lock the keyboard now, by the rule that enables the panel's Lock
// button: the last system report the pages were sent, and the keyboards chosen.

#include <optional>
#include <string>
#include <vector>

#include "webshell/app.hpp"

namespace lumarel_lib {

// Why a lock of these keyboards cannot start now, in words for the user; nothing when it can.
// Without a report (a tray lock waits for the first, see report_published) or with one that does
// not read, nothing either: the keyboard lock library then has the last word.
std::optional<std::string> lock_refusal(const webshell::App& app, const std::vector<std::string>& device_ids);

}  // namespace lumarel_lib
