// Every test program gets a state folder of its own (XDG_STATE_HOME), made before its first test
// and removed after its last, so that no test meets a simulated chip another test left, and none
// touches the user's. Programs it starts inherit it.
#ifndef _WIN32
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct FreshStateHome {
  FreshStateHome() {
    std::string folder = (std::filesystem::temp_directory_path() / "tarvisp-state-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    path = folder;
    ::setenv("XDG_STATE_HOME", path.c_str(), 1);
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
