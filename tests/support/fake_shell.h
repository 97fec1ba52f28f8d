#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/shell_port.h"

namespace test {

// A window that records what the application asked of it. Thread-safe; tests wait for
// events with a time limit instead of sleeping.
class FakeShell : public launcher::ShellPort {
 public:
  struct Event {
    std::string name;
    base::Json payload;
  };

  void Emit(std::string_view event, const base::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  void Quit() override { Record("quit"); }
  void Minimise() override { Record("minimise"); }
  void Unminimise() override { Record("unminimise"); }
  void Show() override { Record("show"); }
  base::Result<std::string> ChooseFolder(const std::string& title,
                                         const std::string& startDir) override {
    Record("choose:" + title + ":" + startDir);
    std::lock_guard lock(mu_);
    return chosenFolder;
  }
  void OpenURL(const std::string& url) override { Record("open:" + url); }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The "state" payloads' state names, in order.
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "state") out.push_back(e.payload.value("state", ""));
    }
    return out;
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // Waits until a "state" event with that state arrived; false after limit.
  bool WaitForState(const std::string& state,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == "state" && e.payload.value("state", "") == state) return true;
      }
      return false;
    });
  }

  std::string chosenFolder;  // what ChooseFolder answers; set before use

 private:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards events_ and actions_
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> actions_;
};

}  // namespace test
