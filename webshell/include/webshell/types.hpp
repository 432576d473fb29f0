#pragma once
// Plain values the shell hands out: geometry, monitors, colours, themes, images and the events
// of windows, pages, the tray and the event loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace webshell {

// Objects keep their keys in insertion order, so records reach the pages in their declared field
// order.
using Json = nlohmann::ordered_json;
// Every failure of the shell is a sentence for the user or the log.
template <class T>
using Result = platform::Expected<T, std::string>;
using platform::unexpected;

// Device pixels; logical pixels are device pixels divided by the scale factor.
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

PhysicalPosition to_physical(const Position& p, double scale);
PhysicalSize to_physical(const Size& s, double scale);
LogicalPosition to_logical(const Position& p, double scale);
LogicalSize to_logical(const Size& s, double scale);

struct Rect {
  Position position;
  Size size;
};

struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const WorkArea&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  WorkArea work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };
const char* to_text(Theme t);

// Straight-alpha RGBA pixels, rows from the top.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Decodes PNG bytes; an error when they are not a PNG image.
  static Result<Image> from_png(const std::vector<std::uint8_t>& png);
  bool operator==(const Image&) const = default;
};

// What a window reports to its handlers (on the main thread).
struct WindowEvent {
  enum class Kind { Focused, CloseRequested, Destroyed };
  Kind kind = Kind::Focused;
  bool focused = false;  // for Focused: gained (true) or lost (false)

  // For CloseRequested: a handler may keep the window open.
  void prevent_close() const { *prevented_ = true; }
  bool close_prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};
const char* to_text(WindowEvent::Kind k);

struct PageLoadEvent {
  enum class Stage { Started, Finished };
  Stage stage = Stage::Started;
  std::string url;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  // Where the pointer was, and the icon's rectangle as far as the tray host tells it.
  Position position = PhysicalPosition{};
  Rect rect{PhysicalPosition{}, PhysicalSize{}};
};

struct MenuEvent {
  std::string id;
};

// Events of the event loop that reach the run-event handler.
struct RunEvent {
  enum class Kind { Ready, Reopen, Exit };
  Kind kind = Kind::Ready;
  int code = 0;  // for Exit
};

}  // namespace webshell
