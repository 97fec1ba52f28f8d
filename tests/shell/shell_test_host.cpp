// A small program that shows the embedded page in the real shell with stand-in methods, so
// window tests can watch what the page calls and read the page back.
//
// Standard output, one line each: "started" (start-up hook done), "call <method> <args>",
// "result <json>" or "error <text>" for each "eval", "shutdown" (shutdown hook), "ended".
// Standard input, one command a line: "eval <script>", "emit <event> <json>", "quit".
// The end of the input quits too.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Shell window;
  shell::Options o;
  o.title = "Ashfen-Rook";
  o.width = 1200;
  o.height = 720;
  o.resizable = false;
  o.frameless = true;
  o.background = {10, 5, 4, 255};
  o.darkTheme = true;
  o.assets = shell::EmbeddedAssets();
  o.logPlace = "/test/launcher.log";
  o.args.assign(argv + 1, argv + argc);

  auto record = [](const std::string& name, shell::Method then) -> shell::BoundMethod {
    return {name, [name, then](const base::Json& args) -> base::Result<base::Json> {
              say("call " + name + " " + base::EncodeJson(args));
              return then ? then(args) : base::Result<base::Json>(base::Json());
            }};
  };
  o.methods = {
      record("GetInfo",
             [](const base::Json&) -> base::Result<base::Json> {
               return base::Json{
                   {"version", "1.0.0"},
                   {"build", "13"},
                   {"settings",
                    {{"gameDir", "/games/ashfen"},
                     {"edition", "full"},
                     {"connections", 8},
                     {"speedLimitMB", 0},
                     {"autoUpdate", false},
                     {"closeOnPlay", false},
                     {"clearCache", true},
                     {"writeRealmlist", true}}},
                   {"links", {{"site", "https://example.invalid/"}}},
                   {"editions", base::Json::array({{{"id", "full"},
                                                    {"name", "Ashfen-Rook"},
                                                    {"hint", ""},
                                                    {"manifests", base::Json::array()}}})},
                   {"signed", true},
                   {"gameFound", true},
                   {"updated", false}};
             }),
      // The run finishes at once; the event is sent from the call's own thread.
      record("Start",
             [&window](const base::Json&) -> base::Result<base::Json> {
               window.Emit("state",
                           {{"state", "ready"}, {"message", "Игра обновлена. Можно играть!"}});
               return base::Json();
             }),
      record("Cancel", nullptr),
      record("Play", nullptr),
      record("Fail",
             [](const base::Json&) -> base::Result<base::Json> {
               return base::Errorf("сначала обновите игру");
             }),
      record("Minimise",
             [&window](const base::Json&) -> base::Result<base::Json> {
               window.Minimise();
               return base::Json();
             }),
      record("Close",
             [&window](const base::Json&) -> base::Result<base::Json> {
               window.Quit();
               return base::Json();
             }),
  };
  // Set by the start-up hook, before any page call runs.
  base::Context life = base::Context::Background();
  o.methods.push_back(record("Hang", [&life](const base::Json&) -> base::Result<base::Json> {
    // A page call that takes long (the news within 20 s, say) until the shell cancels it.
    base::Error err = life.WaitFor(std::chrono::seconds(60));
    say("hang ended");
    if (!err.ok()) return err;
    return base::Json();
  }));
  // With ASHFEN_TEST_INSTANCE set, one window per value: a later start says so here.
  if (const char* id = std::getenv("ASHFEN_TEST_INSTANCE"); id != nullptr && *id != '\0') {
    o.singleInstanceId = id;
    o.onSecondInstance = [](const platform::SecondStart&) { say("second start"); };
  }
  o.onStartup = [&life](base::Context ctx) {
    life = std::move(ctx);
    say("started");
  };
  o.onShutdown = [] { say("shutdown"); };

  std::thread([&window] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("eval ", 0) == 0) {
        window.EvalScript(line.substr(5), [](base::Result<std::string> r) {
          say(r.ok() ? "result " + *r : "error " + r.error().text());
        });
      } else if (line.rfind("emit ", 0) == 0) {
        std::string rest = line.substr(5);
        size_t sp = rest.find(' ');
        auto payload = base::ParseJson(rest.substr(sp + 1));
        window.Emit(rest.substr(0, sp), payload.ok() ? *payload : base::Json());
      } else if (line == "quit") {
        break;
      }
    }
    window.Quit();
  }).detach();

  base::Error err = window.Run(std::move(o));
  if (!err.ok()) {
    say("error " + err.text());
    return 1;
  }
  say("ended");
  return 0;
}
