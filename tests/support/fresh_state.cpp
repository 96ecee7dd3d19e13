// SPDX-License-Identifier: GPL-3.0-or-later
// Every test program gets a state folder of its own (XDG_STATE_HOME), made before its first test
// and removed after its last, so that no test meets a simulated chip another test left, and none
// touches the user's; likewise an empty settings folder (XDG_CONFIG_HOME) and none of the user's
// TARVISP_ settings, so that no test takes the developer's port or crystal. Programs it starts
// inherit them.
#ifndef _WIN32
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

struct FreshStateHome {
  FreshStateHome() {
    std::string folder = (std::filesystem::temp_directory_path() / "tarvisp-state-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    path = folder;
    ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    const std::string config = path + "/config";
    std::error_code ec;
    std::filesystem::create_directory(config, ec);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The test harness's own switches (TARVISP_TEST_...) stay.
    std::vector<std::string> settings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TARVISP_", 0) == 0 && entry.rfind("TARVISP_TEST_", 0) != 0) {
        settings.push_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const std::string& name : settings) ::unsetenv(name.c_str());
  }
  ~FreshStateHome() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const FreshStateHome fresh;

}  // namespace
#endif
