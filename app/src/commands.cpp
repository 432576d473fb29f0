/*
 * Dispatches page commands by exact name through a table built once; each entry receives the app,
 * the call and an Args reader over the call's JSON arguments. Argument faults are thrown as
 * BadArgument and become the call's rejection, with echoed values cut to a bounded size. Some
 * bodies answer at once. Others read their arguments and answer on an async-runtime worker. The
 * update commands answer from callbacks or a background task.
 */
#include "commands.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "background.hpp"
#include "detect.hpp"
#include "platform/admin.hpp"
#include "session.hpp"
#include "shell/island_prefs.hpp"
#include "shell/islands.hpp"
#include "shell/panel.hpp"
#include "shell/tour.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "system.hpp"
#include "updates.hpp"

namespace lumarel_lib {

namespace {

using webshell::App;
using webshell::Invoke;
using webshell::Json;

// An argument that cannot be read; its text is the answer to the page.
struct BadArgument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An error echoes at most this much of what the page sent (a value, or a reader's message
// that quotes one), so that a huge argument never comes back as a huge error.
constexpr std::size_t kEchoedValue = 64;
// Caps the reader's whole reason, which may itself quote a value already cut to kEchoedValue.
constexpr std::size_t kEchoedReason = 256;

// Short text comes back unchanged; otherwise at most `most` bytes are kept, plus an ellipsis. With
// most 64 and a three-byte character at bytes 62 to 64, end walks back from 64 to 62, so the
// character is dropped whole.
std::string cut(std::string text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  // Back to the start of a UTF-8 sequence, so the cut text stays valid.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}
std::string echo(const Json& v) {
  // A compact one-line dump. The replace handler substitutes invalid UTF-8 in strings instead of
  // throwing while the error text is being built.
  return cut(v.dump(-1, ' ', false, Json::error_handler_t::replace), kEchoedValue);
}

// Typed reader over one call's arguments. It holds references only, so it must not outlive the
// command name and JSON it was built from.
class Args {
 public:
  Args(const std::string& command, const Json& args) : command_(command), args_(args) {}

  std::uint64_t u64(const char* key) const { return required(key, &Args::as_u64); }
  std::optional<std::uint64_t> opt_u64(const char* key) const { return optional(key, &Args::as_u64); }
  bool boolean(const char* key) const { return required(key, &Args::as_bool); }
  double number(const char* key) const { return required(key, &Args::as_number); }
  std::optional<bool> opt_bool(const char* key) const { return optional(key, &Args::as_bool); }
  std::vector<std::string> strings(const char* key) const { return required(key, &Args::as_strings); }
  shell::IslandPrefs island_prefs(const char* key) const { return required(key, &Args::as_island_prefs); }

 private:
  // A missing key and an explicit null both count as missing; a present value of the wrong type
  // fails in the reader instead.
  template <class T>
  T required(const char* key, T (Args::*read)(const char*, const Json&) const) const {
    const Json* v = find(key);
    if (!v || v->is_null()) throw BadArgument("command " + command_ + " missing required key " + key);
    return (this->*read)(key, *v);
  }
  // Missing or null gives nothing, but a present value of the wrong type still throws.
  template <class T>
  std::optional<T> optional(const char* key, T (Args::*read)(const char*, const Json&) const) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return (this->*read)(key, *v);
  }
  // When the arguments are not an object, every key counts as missing, so required keys report
  // missing rather than a type error.
  const Json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  [[noreturn]] void invalid(const char* key, const std::string& why) const {
    throw BadArgument("invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: " + cut(why, kEchoedReason));
  }
  // Accepts any non-negative integer. 5 passes; -3 fails with "invalid value: integer `-3`"; 1.5
  // or "5" fail as invalid types. invalid never returns, so no value follows it.
  std::uint64_t as_u64(const char* key, const Json& v) const {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
      invalid(key, "invalid value: integer `" + echo(v) + "`, expected u64");
    }
    invalid(key, "invalid type: " + std::string(v.type_name()) + " `" + echo(v) + "`, expected u64");
  }
  double as_number(const char* key, const Json& v) const {
    // Integers count as numbers too and are converted to double.
    if (!v.is_number()) invalid(key, "invalid type: " + std::string(v.type_name()) + ", expected a number");
    return v.get<double>();
  }
  bool as_bool(const char* key, const Json& v) const {
    if (!v.is_boolean()) invalid(key, "invalid type: " + std::string(v.type_name()) + ", expected a boolean");
    return v.get<bool>();
  }
  std::vector<std::string> as_strings(const char* key, const Json& v) const {
    // An empty array gives an empty list; the first non-string item rejects the whole argument.
    if (!v.is_array()) invalid(key, "invalid type: " + std::string(v.type_name()) + ", expected a sequence");
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string())
        invalid(key, "invalid type: " + std::string(item.type_name()) + ", expected a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  shell::IslandPrefs as_island_prefs(const char* key, const Json& v) const {
    auto read = shell::read_island_prefs_json(v);
    // The prefs reader's own message becomes the reason, cut to kEchoedReason.
    if (!read) invalid(key, read.error());
    return read.value();
  }

  const std::string& command_;
  const Json& args_;
};

// Runs body on a worker of the async runtime and answers from there.
void run_async(const App& app, const Invoke& call, std::function<Json(const Args&)> body) {
  // The worker keeps its own copies of the name, arguments and resolver and builds Args from them,
  // because Args only refers to what it reads. A BadArgument thrown here is rejected on the
  // worker, since handle_command has returned by then.
  app.async_runtime().spawn(
      [command = call.command, args = call.args, resolver = call.resolver, body = std::move(body)] {
        try {
          resolver.resolve(body(Args(command, args)));
        } catch (const BadArgument& e) {
          resolver.reject(e.what());
        }
      });
}

// install_helper and uninstall_helper: the next system read is thorough whatever happened. The
// password prompt on the way ends (as cancelled) when the application does.
void helper_change(const App& app, const Invoke& call, keylock::Result<void> (*op)()) {
  app.async_runtime().spawn(
      [watch = system_watch(app), resolver = call.resolver, op, stop = background(app)->stop_token()] {
        const platform::admin::StopScope scope(stop);
        auto result = op();
        // Set before the answer goes out, so a system read started once the page has its answer
        // already finds it set.
        watch->force_thorough = true;
        if (result) {
          resolver.resolve(nullptr);
        } else {
          resolver.reject(result.error().display());
        }
      });
}

using Body = std::function<void(const App&, const Invoke&, const Args&)>;

// Built once on first use, and C++ makes the static's initialisation thread-safe. std::less<> lets
// find take the command text without building a key.
const std::map<std::string, Body, std::less<>>& commands() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"get_state",
       [](const App& app, const Invoke& call, const Args&) {
         const auto state = app.state<AppState>();
         // The guard is held until resolve has been called, so the snapshot comes from one
         // consistent state.
         auto guard = state->lock();
         call.resolver.resolve(to_json(snapshot((*guard))));
       }},
      {"start_lock",
       [](const App& app, const Invoke& call, const Args& args) {
         // All arguments are read before begin_lock, so a bad one rejects without starting
         // anything; the first failing key, in this order, is the one reported. A missing
         // coverScreen means false.
         auto duration = args.opt_u64("durationSecs");
         auto arm_delay = args.u64("armDelayMs");
         auto ids = args.strings("deviceIds");
         auto cover = args.opt_bool("coverScreen").value_or(false);
         auto started = begin_lock(app, duration, arm_delay, std::move(ids), cover);
         if (started) {
           call.resolver.resolve(to_json(*started));
         } else {
           call.resolver.reject(started.error());
         }
       }},
      {"unlock",
       [](const App& app, const Invoke& call, const Args&) {
         finish_soon(app);
         call.resolver.resolve(nullptr);
       }},
      {"set_prefs",
       [](const App& app, const Invoke& call, const Args& args) {
         // Replaces the whole prefs at once, so a missing durationSecs clears the duration rather
         // than keeping the old one. All reading happens before the lock is taken.
         Prefs prefs;
         prefs.device_ids = args.strings("deviceIds");
         prefs.cover_screen = args.boolean("coverScreen");
         prefs.duration_secs = args.opt_u64("durationSecs");
         {
           const auto state = app.state<AppState>();
           auto guard = state->lock();
           guard->prefs = std::move(prefs);
         }
         // Answered after the block, so the state lock is released first.
         call.resolver.resolve(nullptr);
       }},
      {"get_auto_detect", [](const App& app, const Invoke& call,
                             const Args&) { call.resolver.resolve(to_json(detect_info(app))); }},
      {"set_auto_detect",
       [](const App& app, const Invoke& call, const Args&) {
         run_async(app, call, [app](const Args& args) {
           // enabled is read on the worker, so a missing or non-boolean value is rejected from
           // there.
           return to_json(set_auto_detect(app, args.boolean("enabled")));
         });
       }},
      {"refresh_system",
       [](const App& app, const Invoke& call, const Args&) {
         run_async(app, call, [app](const Args& args) {
           auto sys = read_system(args.boolean("thorough"));
           // Published before returning, so the shared state holds this read by the time the page
           // gets its answer.
           publish_system(app, sys);
           return to_json(sys);
         });
       }},
      {"list_keyboards",
       [](const App& app, const Invoke& call, const Args&) {
         // A quick read (thorough false) that is answered but, unlike refresh_system, not
         // published.
         run_async(app, call, [](const Args&) { return to_json(read_system(false).keyboards); });
       }},
      {"permissions",
       [](const App& app, const Invoke& call, const Args&) {
         run_async(app, call, [](const Args&) { return to_json(read_system(false).permissions); });
       }},
      {"request_permissions",
       [](const App&, const Invoke& call, const Args&) {
         keylock::request_permissions();
         call.resolver.resolve(nullptr);
       }},
      {"install_helper", [](const App& app, const Invoke& call,
                            const Args&) { helper_change(app, call, &keylock::install_helper); }},
      {"uninstall_helper", [](const App& app, const Invoke& call,
                              const Args&) { helper_change(app, call, &keylock::uninstall_helper); }},
      {"open_helper_settings",
       [](const App&, const Invoke& call, const Args&) {
         keylock::open_helper_settings();
         call.resolver.resolve(nullptr);
       }},
      {"request_helper_access",
       [](const App& app, const Invoke& call, const Args&) {
         // Runs off the calling thread and answers null once request_helper_access has returned.
         run_async(app, call, [](const Args&) {
           keylock::request_helper_access();
           return Json(nullptr);
         });
       }},
      {"hide_panel",
       [](const App& app, const Invoke& call, const Args&) {
         shell::hide_panel(app);
         call.resolver.resolve(nullptr);
       }},
      {"get_island_prefs",
       [](const App& app, const Invoke& call, const Args&) {
         call.resolver.resolve(shell::to_json(shell::island_prefs(app)));
       }},
      {"set_island_prefs",
       [](const App& app, const Invoke& call, const Args& args) {
         shell::set_island_prefs(app, args.island_prefs("prefs"));
         call.resolver.resolve(nullptr);
       }},
      {"preview_island",
       [](const App& app, const Invoke& call, const Args&) {
         shell::preview_island(app);
         call.resolver.resolve(nullptr);
       }},
      {"fit_panel",
       [](const App& app, const Invoke& call, const Args& args) {
         shell::fit_panel(app, args.number("height"));
         call.resolver.resolve(nullptr);
       }},
      {"panel_layout",
       [](const App& app, const Invoke& call, const Args&) {
         const auto layout = shell::panel_layout(app);
         // Null when there is no layout to report.
         call.resolver.resolve(layout ? shell::to_json(*layout) : Json(nullptr));
       }},
      {"island_previewing", [](const App& app, const Invoke& call,
                               const Args&) { call.resolver.resolve(shell::island_previewing(app)); }},
      {"finish_welcome",
       [](const App& app, const Invoke& call, const Args&) {
         shell::finish_welcome(app);
         call.resolver.resolve(nullptr);
       }},
      {"launch_info", [](const App& app, const Invoke& call,
                         const Args&) { call.resolver.resolve(to_json(*app.state<LaunchInfo>())); }},
      {"get_autostart", [](const App& app, const Invoke& call,
                           const Args&) { call.resolver.resolve(updates::get_autostart(app)); }},
      {"set_autostart",
       [](const App& app, const Invoke& call, const Args& args) {
         const bool enabled = args.boolean("enabled");
         // The resolver gets the value set_autostart returns, or its error as the reason.
         auto result = updates::set_autostart(app, enabled);
         if (result)
           call.resolver.resolve(*result);
         else
           call.resolver.reject(result.error());
       }},
      {"check_for_update",
       [](const App& app, const Invoke& call, const Args&) {
         updates::join_check(app, [resolver = call.resolver](const updates::CheckResult& found) {
           // There are three outcomes: a check error rejects, a found update answers with its
           // JSON, and no update answers null.
           if (!found)
             resolver.reject(found.error());
           else if (found.value())
             resolver.resolve(updates::to_json(*found.value()));
           else
             resolver.resolve(nullptr);
         });
       }},
      {"install_update",
       [](const App& app, const Invoke& call, const Args&) {
         // Success restarts the application and leaves the call unanswered.
         updates::run_update_task(app, [app, resolver = call.resolver] {
           // A failed install rejects at once; only success reaches the list below.
           if (auto done = updates::install_update(app); !done) {
             resolver.reject(done.error());
             return;
           }
           // Kept until the process ends, so that no "not answered" reply goes out meanwhile.
           static std::mutex mutex;
           // Never cleared: each successful install adds one resolver, guarded by the mutex since
           // tasks may run on different threads.
           static std::vector<webshell::Resolver> restarting;
           std::lock_guard<std::mutex> guard(mutex);
           restarting.push_back(resolver);
         });
       }},
      {"quit_app",
       [](const App& app, const Invoke& call, const Args&) {
         app.exit(0);
         call.resolver.resolve(nullptr);
       }},
  };
  return table;
}

}  // namespace

// True for every known name, even when the call was rejected; false only for names not in the
// table.
bool handle_command(const App& app, Invoke& call) {
  const auto& table = commands();
  if (auto it = table.find(call.command); it != table.end()) {
    try {
      it->second(app, call, Args(call.command, call.args));
    } catch (const BadArgument& e) {
      // Only faults thrown while the body runs on this thread land here; bodies that hand work to
      // a worker reject from there.
      call.resolver.reject(e.what());
    }
    return true;
  }
  return false;
}

}  // namespace lumarel_lib
