// The installed library as an application's build uses it: "cmake --install" of the client
// component, then the example application compiled with the flags of updater-client.pc against
// the shared library, and against the static one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

RunResult Shell(const std::string& script, const std::vector<std::string>& env = {}) {
  RunOptions options;
  options.env = env;
  options.timeout_seconds = 300;
  return RunProgram({"/bin/sh", "-c", script}, options);
}

TEST(InstallTest, AnApplicationBuildsWithThePkgConfigFile) {
  TempDir prefix;
  RunResult r = Shell("cmake --install '" + std::string(BUILD_DIR) + "' --component client "
                      "--prefix '" + prefix.path() + "' >/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Shell("cd '" + prefix.path() + "' && find . -type f -o -type l | sort");
  for (const char* file : {"include/updater_client.h", "libupdater-client.so.1",
                           "libupdater-client.a", "pkgconfig/updater-client.pc", "bin/updatectl"}) {
    EXPECT_NE(r.out.find(file), std::string::npos) << file << " is not installed:\n" << r.out;
  }
  r = Shell("dirname $(find '" + prefix.path() + "' -name updater-client.pc)");
  std::string pc_dir = r.out.substr(0, r.out.find('\n'));
  std::string libdir = pc_dir.substr(0, pc_dir.rfind('/'));

  const std::string tree = MakeTree(prefix / "app", "1.0", "1.0");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back("PKG_CONFIG_PATH=" + pc_dir);
  env.push_back("LD_LIBRARY_PATH=" + libdir);
  const std::string source = EXAMPLE_APP_SOURCE;
  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"shared", "$(pkg-config --cflags --libs updater-client)"},
      {"static", "$(pkg-config --cflags updater-client) '" + libdir +
                     "/libupdater-client.a' $(pkg-config --libs libcurl libsodium) -lstdc++ -lm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = tree + "/bin/greeter-app";
    unlink(program.c_str());
    // A sanitized build's libraries need the sanitizer runtimes linked into the program too.
    r = Shell(std::string("cc -Wall -Werror ") + APP_SANITIZE_FLAGS + " -o '" + program + "' '" +
                  source + "' " + c.link,
              env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Shell("ldd '" + program + "' | grep -c libupdater-client || true", env);
    EXPECT_EQ(r.out, std::string(c.name) == "shared" ? "1\n" : "0\n");
    r = RunProgram({program, "--update-dir", prefix / "update"}, {"", env, false, 60});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "greeter-app 1.0\nbonjour, world (0)\n");
  }
}

}  // namespace
