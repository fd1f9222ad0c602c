// The installed library as an application's build uses it: "cmake --install" of the client
// component, then the example application compiled with the flags of updater-client.pc against
// the shared library, against the static one, and shipped with the shared library in its own
// tree (found through its run path, with no LD_LIBRARY_PATH). A plain "cmake --install" installs
// the updater's side only, and --strip leaves no debug information in what it installs.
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

// Whether the ELF file at `path` has a debug information section (a failure when its sections
// cannot be read).
bool HasDebugInfo(const std::string& path) {
  RunResult r = Shell("readelf -S --wide '" + path + "'");
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  EXPECT_NE(r.out.find(".text"), std::string::npos) << path << ": " << r.out;
  return r.out.find(".debug_info") != std::string::npos;
}

TEST(InstallTest, APlainInstallIsTheUpdatersSideAndStripsOnRequest) {
  TempDir prefix;
  RunResult r = Shell("cmake --install '" + std::string(BUILD_DIR) + "' --strip --prefix '" +
                      prefix.path() + "' >/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Shell("cd '" + prefix.path() + "' && find . -type f -o -type l | sort");
  for (const char* file : {"bin/updater\n", "bin/updater.ini\n", "bin/updater-system\n",
                           "bin/tov\n", ".policy\n"}) {
    EXPECT_NE(r.out.find(file), std::string::npos) << file << " is not installed:\n" << r.out;
  }
  for (const char* file : {"updatectl", "libupdater-client", "updater_client.h", ".pc"}) {
    EXPECT_EQ(r.out.find(file), std::string::npos) << file << " is the client's:\n" << r.out;
  }
  for (const char* program : {"updater", "updater-system", "tov"}) {
    EXPECT_FALSE(HasDebugInfo(prefix / ("bin/" + std::string(program)))) << program;
  }
}

TEST(InstallTest, AnApplicationBuildsWithThePkgConfigFile) {
  TempDir prefix;
  RunResult r = Shell("cmake --install '" + std::string(BUILD_DIR) + "' --component client "
                      "--strip --prefix '" + prefix.path() + "' >/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Shell("cd '" + prefix.path() + "' && find . -type f -o -type l | sort");
  for (const char* file : {"include/updater_client.h", "libupdater-client.so.1",
                           "libupdater-client.a", "pkgconfig/updater-client.pc", "bin/updatectl"}) {
    EXPECT_NE(r.out.find(file), std::string::npos) << file << " is not installed:\n" << r.out;
  }
  r = Shell("dirname $(find '" + prefix.path() + "' -name updater-client.pc)");
  std::string pc_dir = r.out.substr(0, r.out.find('\n'));
  std::string libdir = pc_dir.substr(0, pc_dir.rfind('/'));
  EXPECT_FALSE(HasDebugInfo(libdir + "/libupdater-client.so.1"));
  EXPECT_FALSE(HasDebugInfo(prefix / "bin/updatectl"));

  const std::string tree = MakeTree(prefix / "app", "1.0", "1.0");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back("PKG_CONFIG_PATH=" + pc_dir);
  env.push_back("LD_LIBRARY_PATH=" + libdir);
  const std::string source = EXAMPLE_APP_SOURCE;
  // The shipped application: the library copied into the tree's lib/, found from bin/ through
  // the program's run path, whatever the environment says.
  std::vector<std::string> shipped_env;
  for (const std::string& e : env) {
    if (e.rfind("LD_LIBRARY_PATH=", 0) != 0) shipped_env.push_back(e);
  }
  struct Case {
    const char* name;
    std::string link;
    bool shared;
    const std::vector<std::string>& env;
  };
  const Case cases[] = {
      {"shared", "$(pkg-config --cflags --libs updater-client)", true, env},
      {"static",
       "$(pkg-config --cflags updater-client) '" + libdir +
           "/libupdater-client.a' $(pkg-config --libs libcurl libsodium) -lstdc++ -lm",
       false, env},
      {"shared, shipped in the application's tree",
       "$(pkg-config --cflags --libs updater-client) -Wl,-rpath,'$ORIGIN/../lib' && mkdir -p '" +
           tree + "/lib' && cp -L '" + libdir + "/libupdater-client.so.1' '" + tree + "/lib/'",
       true, shipped_env},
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
    r = Shell("ldd '" + program + "' | grep libupdater-client || true", c.env);
    EXPECT_EQ(r.out.empty(), !c.shared) << r.out;
    if (&c.env == &shipped_env) {
      EXPECT_NE(r.out.find(tree + "/bin/../lib/libupdater-client.so.1"), std::string::npos)
          << r.out;
    }
    r = RunProgram({program, "--update-dir", prefix / "update"}, {"", c.env, false, 60});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "greeter-app 1.0\nbonjour, world (0)\n");
  }
}

}  // namespace
