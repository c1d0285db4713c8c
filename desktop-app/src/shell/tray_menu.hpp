// The tray's menu as the panels read it over com.canonical.dbusmenu: "Open {}", a separator and
// "Quit {}" with the product name, fixed for the life of the process.
//
// Main thread only: the menu is exported on the calling thread's default main context, so its
// methods and `chosen` run there. Unknown ids are answered with an error; only the event
// "clicked" on one of the two items acts, after its answer has been sent.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace launcher::app::shell {

class TrayMenu {
 public:
  enum class Choice { open, quit };

  // Exports the menu at `path` on `connection`; the error's text when it cannot be exported.
  static std::expected<std::unique_ptr<TrayMenu>, std::string> export_on(
      GDBusConnection* connection, const std::string& path, const std::string& product_name,
      std::function<void(Choice)> chosen);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  struct Parts;
  explicit TrayMenu(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

// A label as dbusmenu shows it: a single "_" there marks a mnemonic, so each one is doubled.
std::string menu_label(const std::string& text);

}  // namespace launcher::app::shell
