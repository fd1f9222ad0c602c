// The TLS trust of the client (updater_set_tls_trust, updatectl --cacert, --pin and
// --cacert-env) against a real nginx serving a signed release over https:// on 127.0.0.1, with a
// private CA and server certificates made by the real openssl at test time: what the system's
// CA certificates refuse, what a CA file or directory and a pin accept or refuse, curl's
// variables ignored unless allowed, the same trust on every hop of a redirect, for the feed and
// the packages alike, and an update downloaded over TLS and applied by the real updater.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "common/guards.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

// nginx from the Debian package, or "" when it is not installed.
std::string NginxProgram() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

RunResult Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.exit_code, 0) << "openssl " << args.at(0) << ": " << r.err;
  return r;
}

// A key pair of P-256 at `key`.
void MakeKey(const std::string& key) {
  Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
}

// A CA of its own: DIR/NAME.key and the self-signed DIR/NAME.pem.
std::string MakeCa(const std::string& dir, const std::string& name) {
  MakeKey(dir + "/" + name + ".key");
  Openssl({"req", "-x509", "-new", "-key", dir + "/" + name + ".key", "-out",
           dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + name,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return dir + "/" + name + ".pem";
}

// A certificate for 127.0.0.1 with a key of its own (DIR/NAME.key, DIR/NAME.pem), issued by the
// CA DIR/CA.pem.
void MakeServerCertificate(const std::string& dir, const std::string& name,
                           const std::string& ca) {
  const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr";
  MakeKey(key);
  Openssl({"req", "-new", "-key", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
  WriteFile(dir + "/" + name + ".ext",
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  Openssl({"x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".pem", "-CAkey",
           dir + "/" + ca + ".key", "-set_serial", "0x" + std::to_string(100 + name.size()),
           "-days", "2", "-extfile", dir + "/" + name + ".ext", "-out", dir + "/" + name + ".pem"});
}

// "sha256//BASE64" of the public key of the certificate `pem`, as openssl computes it.
std::string PinOf(const std::string& pem) {
  RunResult r = RunProgram(
      {"/bin/sh", "-c",
       "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
       "openssl dgst -sha256 -binary | openssl enc -base64 -A",
       pem});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return "sha256//" + r.out;
}

// `count` ports on 127.0.0.1 that are free now, all different (each is held until all are had).
std::vector<int> FreePorts(size_t count) {
  std::vector<UniqueFd> held;
  std::vector<int> ports;
  while (ports.size() < count) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd.valid() ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no free port: " << std::strerror(errno);
      return std::vector<int>(count, 0);
    }
    ports.push_back(ntohs(address.sin_port));
    held.push_back(std::move(fd));
  }
  return ports;
}

bool Accepts(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd.valid() &&
         connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The servers on 127.0.0.1, each serving ROOT (the release):
//   https://:ONE/   the certificate "one" (key one, issued by the CA "private"),
//   https://:TWO/   "two" (another key, issued by the same CA),
//   https://:THREE/ "three" (issued by the CA "other"),
//   http://:PLAIN/  no TLS.
// On ONE, /same/X, /other-key/X, /other-ca/X and /plain/X redirect to X on ONE, TWO, THREE and
// PLAIN; /packages-other-key/ and /packages-other-ca/ serve the release but redirect its
// packages (*.tov) to TWO and THREE.
const char kNginxConfig[] = R"(daemon off;
master_process off;
pid DIR/nginx.pid;
error_log DIR/error.log;
events { worker_connections 64; }
http {
  access_log DIR/access.log;
  client_body_temp_path DIR/body; proxy_temp_path DIR/proxy; fastcgi_temp_path DIR/fastcgi;
  uwsgi_temp_path DIR/uwsgi; scgi_temp_path DIR/scgi;
  default_type application/octet-stream;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:ONE ssl;
    ssl_certificate DIR/one.pem; ssl_certificate_key DIR/one.key;
    root ROOT;
    location /same/ { rewrite ^/same/(.*)$ https://127.0.0.1:ONE/$1 redirect; }
    location /other-key/ { rewrite ^/other-key/(.*)$ https://127.0.0.1:TWO/$1 redirect; }
    location /other-ca/ { rewrite ^/other-ca/(.*)$ https://127.0.0.1:THREE/$1 redirect; }
    location /plain/ { rewrite ^/plain/(.*)$ http://127.0.0.1:PLAIN/$1 redirect; }
    location ~ ^/packages-other-key/(.*\.tov)$ { return 302 https://127.0.0.1:TWO/$1; }
    location ~ ^/packages-other-ca/(.*\.tov)$ { return 302 https://127.0.0.1:THREE/$1; }
    location /packages-other-key/ { alias ROOT/; }
    location /packages-other-ca/ { alias ROOT/; }
  }
  server {
    listen 127.0.0.1:TWO ssl;
    ssl_certificate DIR/two.pem; ssl_certificate_key DIR/two.key;
    root ROOT;
  }
  server {
    listen 127.0.0.1:THREE ssl;
    ssl_certificate DIR/three.pem; ssl_certificate_key DIR/three.key;
    root ROOT;
  }
  server {
    listen 127.0.0.1:PLAIN;
    root ROOT;
  }
}
)";

// nginx with kNginxConfig, in a directory of its own, on free ports; stopped on destruction.
class Nginx {
 public:
  Nginx(const std::string& program, const std::string& dir, const std::string& root) {
    // A port taken between the look-up and nginx's bind: another set of ports.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      const std::vector<int> ports = FreePorts(4);
      one = ports[0], two = ports[1], three = ports[2], plain = ports[3];
      std::string config = kNginxConfig;
      Replace(&config, "DIR", dir);
      Replace(&config, "ROOT", root);
      Replace(&config, "ONE", std::to_string(one));
      Replace(&config, "TWO", std::to_string(two));
      Replace(&config, "THREE", std::to_string(three));
      Replace(&config, "PLAIN", std::to_string(plain));
      WriteFile(dir + "/nginx.conf", config);
      pid_t pid = fork();
      if (pid == 0) {
        const std::string log = dir + "/nginx.out";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
        execl(program.c_str(), "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
              "-e", (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool ended = false;
      while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          ended = true;
          break;
        }
        if (Accepts(one) && Accepts(two) && Accepts(three) && Accepts(plain)) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) break;
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      problem_ = FileExists(dir + "/error.log") ? ReadFile(dir + "/error.log") : "";
      problem_ += FileExists(dir + "/nginx.out") ? ReadFile(dir + "/nginx.out") : "";
      if (problem_.find("Address already in use") == std::string::npos) break;
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  std::string Url(int port, const std::string& path, bool tls = true) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/" +
           path;
  }

  int one = 0, two = 0, three = 0, plain = 0;

 private:
  pid_t pid_ = -1;
  std::string problem_;
};

// What every test of a program shares: the certificates, the release and nginx serving it.
struct Site {
  TempDir dir;
  std::string private_ca, private_ca_dir, other_ca;
  std::string pin_one, pin_two;
  std::unique_ptr<Nginx> nginx;
};

const Site* TheSite() {
  static std::unique_ptr<Site> site;
  if (site) return site->nginx->running() ? site.get() : nullptr;
  site.reset(new Site);
  const std::string& d = site->dir.path();
  site->private_ca = MakeCa(d, "private");
  site->other_ca = MakeCa(d, "other");
  MakeServerCertificate(d, "one", "private");
  MakeServerCertificate(d, "two", "private");
  MakeServerCertificate(d, "three", "other");
  site->pin_one = PinOf(d + "/one.pem");
  site->pin_two = PinOf(d + "/two.pem");
  // The CA directory in OpenSSL's hashed form.
  site->private_ca_dir = d + "/ca-dir";
  WriteFile(site->private_ca_dir + "/private.pem", ReadFile(site->private_ca));
  Openssl({"rehash", site->private_ca_dir});
  const Release& release = SignedRelease();
  site->nginx.reset(new Nginx(NginxProgram(), d, release.out));
  EXPECT_TRUE(site->nginx->running()) << "nginx did not start: " << site->nginx->problem();
  return site->nginx->running() ? site.get() : nullptr;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxProgram().empty()) {
      GTEST_SKIP() << "nginx is not installed (Debian package nginx, see "
                      "scripts/install-deps.sh): the TLS tests need it";
    }
    site_ = TheSite();
    ASSERT_NE(site_, nullptr) << "the TLS site could not be set up";
  }

  // updatectl with an environment of its own: PATH, HOME and `variables` only, so that the
  // caller's CA variables do not leak in.
  RunResult Updatectl(std::vector<std::string> args, const std::vector<std::string>& variables = {}) {
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + work_.path()};
    options.env.insert(options.env.end(), variables.begin(), variables.end());
    options.timeout_seconds = 60;
    args.insert(args.begin(), client_support::Updatectl());
    return RunAll(args, options);
  }

  const Site* site_ = nullptr;
  TempDir work_;
};

std::string DeltaLine() {
  const Release& release = SignedRelease();
  return "update greeter 1.0 2.0 delta " + release.delta + " " +
         std::to_string(ReadFile(release.out + "/" + release.delta).size()) + "\n";
}

const char kNotTrusted[] = "the server's certificate is not trusted by ";
const char kNoPin[] = "the server's public key is none of the pins set";

// The feed read with `updatectl check`: which CA and pins accept the server, on the feed's own
// server and after redirects to others.
TEST_F(TlsTest, TheCaAndThePinsDecideOnEveryHop) {
  const Nginx& n = *site_->nginx;
  const std::string ca = site_->private_ca, ca_dir = site_->private_ca_dir;
  const std::string other_ca = site_->other_ca;
  const std::string right = site_->pin_one, wrong = site_->pin_two;
  const std::string feed = n.Url(n.one, "release.json");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string feed;
    std::string refusal;  // "" when the feed is read
  };
  const std::vector<Case> cases = {
      {"the system's CA certificates", {}, feed,
       kNotTrusted + std::string("the system's CA certificates")},
      {"the private CA's file", {"--cacert", ca}, feed, ""},
      {"the private CA's directory", {"--cacert", ca_dir}, feed, ""},
      {"another CA", {"--cacert", other_ca}, feed, kNotTrusted + std::string("the CA certificates in ") + other_ca},
      {"the right pin", {"--cacert", ca, "--pin", right}, feed, ""},
      {"a wrong pin", {"--cacert", ca, "--pin", wrong}, feed, kNoPin},
      {"a wrong pin and the right one", {"--cacert", ca, "--pin", wrong + ";" + right}, feed, ""},
      {"the right pin, repeated option", {"--cacert", ca, "--pin", wrong, "--pin", right}, feed,
       ""},
      {"the right pin does not replace the CA", {"--pin", right}, feed, kNotTrusted},
      {"a pin over plain http", {"--pin", right}, n.Url(n.plain, "release.json", false),
       "public-key pins are set, and only https:// is checked against them"},
      {"a CA file that is gone", {"--cacert", work_ / "missing.pem"}, feed,
       "updatectl: can't use the CA certificates " + work_ / "missing.pem"},
      // Redirects: the same trust on every hop.
      {"to the same server", {"--cacert", ca, "--pin", right}, n.Url(n.one, "same/release.json"),
       ""},
      {"to a server of the same CA", {"--cacert", ca}, n.Url(n.one, "other-key/release.json"),
       ""},
      {"to a server of the same CA, pinned", {"--cacert", ca, "--pin", right},
       n.Url(n.one, "other-key/release.json"), kNoPin},
      {"to a server of another CA", {"--cacert", ca}, n.Url(n.one, "other-ca/release.json"),
       kNotTrusted + std::string("the CA certificates in ") + ca},
      {"to plain http", {"--cacert", ca}, n.Url(n.one, "plain/release.json"),
       "release.json: Protocol \"http\" not supported or disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"greeter", "1.0", c.feed});
    RunResult r = Updatectl(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, DeltaLine());
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("updatectl: "), 0u) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    }
  }
}

// curl's variables change nothing unless the application allows them (--cacert-env); then they
// are read as the curl tool reads them, and an explicit CA wins over them.
TEST_F(TlsTest, CurlVariablesCountOnlyWhenAllowed) {
  const Nginx& n = *site_->nginx;
  const std::string ca = site_->private_ca, dir = site_->private_ca_dir;
  const std::string other = site_->other_ca;
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    bool allowed;
    bool explicit_ca;
    std::string refusal;  // "" when the feed is read
  };
  const std::vector<Case> cases = {
      {"CURL_CA_BUNDLE, not allowed", {"CURL_CA_BUNDLE=" + ca}, false, false,
       kNotTrusted + std::string("the system's CA certificates")},
      {"SSL_CERT_FILE, not allowed", {"SSL_CERT_FILE=" + ca}, false, false, kNotTrusted},
      {"SSL_CERT_DIR, not allowed", {"SSL_CERT_DIR=" + dir}, false, false, kNotTrusted},
      {"all three, not allowed",
       {"CURL_CA_BUNDLE=" + ca, "SSL_CERT_FILE=" + ca, "SSL_CERT_DIR=" + dir}, false, false,
       kNotTrusted},
      {"CURL_CA_BUNDLE, allowed", {"CURL_CA_BUNDLE=" + ca}, true, false, ""},
      {"SSL_CERT_FILE, allowed", {"SSL_CERT_FILE=" + ca}, true, false, ""},
      {"SSL_CERT_DIR, allowed", {"SSL_CERT_DIR=" + dir}, true, false, ""},
      {"CURL_CA_BUNDLE comes first", {"CURL_CA_BUNDLE=" + other, "SSL_CERT_FILE=" + ca}, true,
       false, kNotTrusted + std::string("the CA certificates in ") + other + " (from CURL_CA_BUNDLE)"},
      {"an empty CURL_CA_BUNDLE is none", {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=" + ca}, true, false,
       ""},
      {"allowed, none set", {}, true, false,
       kNotTrusted + std::string("the system's CA certificates")},
      {"--cacert wins over them", {"CURL_CA_BUNDLE=" + other}, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check"};
    if (c.allowed) args.push_back("--cacert-env");
    if (c.explicit_ca) args.insert(args.end(), {"--cacert", ca});
    args.insert(args.end(), {"greeter", "1.0", n.Url(n.one, "release.json")});
    RunResult r = Updatectl(args, c.variables);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, DeltaLine());
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    }
  }
}

// A signed update downloaded over TLS with the private CA and a pin, then applied by the real
// updater.
TEST_F(TlsTest, ASignedUpdateOverTlsEndToEnd) {
  const Nginx& n = *site_->nginx;
  const Release& release = SignedRelease();
  const std::string install =
      MakeInstallation(work_ / "install", release.tree_1_0, release.keys.public_key);
  const std::string update = work_ / "update", feed = n.Url(n.one, "release.json");
  const std::vector<std::string> trust = {"--cacert", site_->private_ca, "--pin", site_->pin_one};

  std::vector<std::string> args = {"check", "--update-dir", update, "--key",
                                   release.keys.public_key};
  args.insert(args.end(), trust.begin(), trust.end());
  args.insert(args.end(), {"greeter", "1.0", feed});
  RunResult r = Updatectl(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, DeltaLine());

  // Refused without the trust: nothing is downloaded.
  r = Updatectl({"download", "--key", release.keys.public_key, "greeter", "1.0", feed, update});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(kNotTrusted), std::string::npos) << r.err;
  EXPECT_EQ(Names(update), std::vector<std::string>{"updater-client.feed"});

  args = {"download", "--key", release.keys.public_key};
  args.insert(args.end(), trust.begin(), trust.end());
  args.insert(args.end(), {"greeter", "1.0", feed, update});
  r = Updatectl(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
  EXPECT_EQ(Names(update), (std::vector<std::string>{"update.tov", "update.tov.minisig",
                                                     "updater-client.feed",
                                                     "updater-client.state"}));
  EXPECT_EQ(ReadFile(update + "/update.tov"), ReadFile(release.out + "/" + release.delta));

  r = Updatectl({"apply", "--pid", "0", install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  r = Updatectl({"status", update, install});
  EXPECT_EQ(r.out, "succeeded\nThe update to version 2.0 succeeded.\n");
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));
}

// The packages are fetched with the same trust as the feed: a package redirected to a server
// that the trust refuses is not downloaded, whatever the feed's server is; one redirected to a
// server that it accepts is. Signed and unsigned.
TEST_F(TlsTest, PackagesAreFetchedWithTheSameTrust) {
  const Nginx& n = *site_->nginx;
  const Release& release = SignedRelease();
  const std::string ca = site_->private_ca;
  struct Case {
    const char* name;
    std::string feed;
    std::vector<std::string> options;
    std::string refusal;  // "" when the package is downloaded
  };
  const std::string other_key = n.Url(n.one, "packages-other-key/release.json");
  const std::string other_ca = n.Url(n.one, "packages-other-ca/release.json");
  const std::string key = release.keys.public_key;
  const std::string in_ca = "the CA certificates in " + ca;
  const std::vector<Case> cases = {
      {"to a server of the same CA", other_key, {"--cacert", ca}, ""},
      {"to a server of the same CA, signed", other_key, {"--key", key, "--cacert", ca}, ""},
      {"to a server of the same CA, pinned", other_key,
       {"--cacert", ca, "--pin", site_->pin_one}, kNoPin},
      {"to a server of the same CA, pinned, signed", other_key,
       {"--key", key, "--cacert", ca, "--pin", site_->pin_one}, kNoPin},
      {"to a server of the same CA, both keys pinned", other_key,
       {"--key", key, "--cacert", ca, "--pin", site_->pin_one, "--pin", site_->pin_two}, ""},
      {"to a server of another CA", other_ca, {"--cacert", ca}, kNotTrusted + in_ca},
      {"to a server of another CA, signed", other_ca, {"--key", key, "--cacert", ca},
       kNotTrusted + in_ca},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string update = work_ / ("update-" + std::to_string(i++));
    std::vector<std::string> args = {"download", "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"greeter", "1.0", c.feed, update});
    RunResult r = Updatectl(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
      EXPECT_EQ(ReadFile(update + "/update.tov"), ReadFile(release.out + "/" + release.delta));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      // The feed was read; its package is what was refused (the delta, then the full package).
      EXPECT_NE(r.err.find("can't download https://127.0.0.1:" + std::to_string(n.one) +
                           "/packages-other-"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(".tov: " + c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(FileExists(update + "/update.tov"));
    }
  }
}

// The C API: the trust of the process applies to the transfers that start after it is set, a
// refused setting changes nothing, and the default comes back.
TEST_F(TlsTest, TheTrustOfTheProcess) {
  const Nginx& n = *site_->nginx;
  const std::string feed = n.Url(n.one, "release.json");
  auto open = [&]() {
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* opened = nullptr;
    int rc = updater_feed_open(feed.c_str(), "greeter", &opened, &err);
    updater_feed_free(opened);
    return std::make_pair(rc, std::string(err.message));
  };
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_set_tls_trust(nullptr, nullptr, 0, &err), UPDATER_OK);
  EXPECT_EQ(open().first, UPDATER_ERR_CERTIFICATE);
  ASSERT_EQ(updater_set_tls_trust(site_->private_ca.c_str(), site_->pin_one.c_str(), 0, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(open().first, UPDATER_OK) << open().second;
  // Refused settings keep the trust as it was.
  EXPECT_EQ(updater_set_tls_trust(site_->private_ca.c_str(), "sha256//nope", 0, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_EQ(updater_set_tls_trust((work_ / "missing").c_str(), nullptr, 0, &err),
            UPDATER_ERR_FILE);
  EXPECT_EQ(open().first, UPDATER_OK) << open().second;
  ASSERT_EQ(updater_set_tls_trust(site_->private_ca.c_str(), site_->pin_two.c_str(), 0, &err),
            UPDATER_OK);
  std::pair<int, std::string> opened = open();
  EXPECT_EQ(opened.first, UPDATER_ERR_PIN);
  EXPECT_EQ(opened.second.find("can't download " + feed + ": " + kNoPin + " ("), 0u)
      << opened.second;
  // A relative CA path is made absolute when it is set.
  const std::string cwd = work_.path();
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  WriteFile(work_ / "ca.pem", ReadFile(site_->private_ca));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(updater_set_tls_trust("ca.pem", nullptr, 0, &err), UPDATER_OK) << err.message;
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(open().first, UPDATER_OK) << open().second;
  ASSERT_EQ(updater_set_tls_trust(nullptr, nullptr, 0, &err), UPDATER_OK);
  opened = open();
  EXPECT_EQ(opened.first, UPDATER_ERR_CERTIFICATE);
  EXPECT_EQ(opened.second.find("can't download " + feed + ": " + kNotTrusted +
                               "the system's CA certificates (SSL certificate problem: "),
            0u)
      << opened.second;
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_CERTIFICATE), "UPDATER_ERR_CERTIFICATE");
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_PIN), "UPDATER_ERR_PIN");
}

// `pin` `count` times, separated by ';'.
std::string Repeated(const std::string& pin, int count) {
  std::string pins = pin;
  for (int i = 1; i < count; ++i) pins += ";" + pin;
  return pins;
}

// What updater_set_tls_trust and updatectl refuse before any transfer.
TEST(TlsTrustArguments, RefusedBeforeAnyTransfer) {
  TempDir work;
  const std::string pin = "sha256//" + std::string(42, 'A') + "A=";
  struct Case {
    const char* name;
    std::string ca;
    std::string pins;
    unsigned flags;
    int rc;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a pin", "", pin, 0, UPDATER_OK, ""},
      {"two pins", "", pin + ";" + pin, 0, UPDATER_OK, ""},
      {"sixteen pins", "", Repeated(pin, 16), 0, UPDATER_OK, ""},
      {"seventeen pins", "", Repeated(pin, 17), 0, UPDATER_ERR_ARGUMENT,
       "more than 16 public-key pins"},
      {"no prefix", "", pin.substr(8), 0, UPDATER_ERR_ARGUMENT, "is not sha256// and the base64"},
      {"sha1", "", "sha1//" + pin.substr(8), 0, UPDATER_ERR_ARGUMENT, "is not sha256//"},
      {"short", "", pin.substr(0, pin.size() - 4) + "AA=", 0, UPDATER_ERR_ARGUMENT,
       "44 characters"},
      {"no padding", "", pin.substr(0, pin.size() - 1) + "A", 0, UPDATER_ERR_ARGUMENT, "is not"},
      {"not base64", "", "sha256//" + std::string(42, '!') + "A=", 0, UPDATER_ERR_ARGUMENT,
       "is not"},
      {"bits past the hash", "", "sha256//" + std::string(42, 'A') + "B=", 0,
       UPDATER_ERR_ARGUMENT, "is not"},
      {"an empty pin between", "", pin + ";;" + pin, 0, UPDATER_ERR_ARGUMENT, "\"\" is not"},
      {"a blank", "", pin + "; " + pin, 0, UPDATER_ERR_ARGUMENT, "is not"},
      {"an unknown flag", "", "", 2, UPDATER_ERR_ARGUMENT, "unknown TLS trust flags 2"},
      {"a missing CA", work / "missing.pem", "", 0, UPDATER_ERR_FILE,
       "can't use the CA certificates " + work / "missing.pem" + ": No such file or directory"},
      {"a CA that is no file", "/dev/null", "", 0, UPDATER_ERR_FILE,
       "/dev/null is neither a file nor a directory of CA certificates"},
      {"a CA directory", work.path(), "", 0, UPDATER_OK, ""},
      {"the default", "", "", UPDATER_TLS_ALLOW_ENVIRONMENT, UPDATER_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_set_tls_trust(c.ca.empty() ? nullptr : c.ca.c_str(),
                                    c.pins.empty() ? nullptr : c.pins.c_str(), c.flags, &err),
              c.rc);
    EXPECT_EQ(err.code, c.rc);
    EXPECT_NE(std::string(err.message).find(c.words), std::string::npos) << err.message;
  }
  EXPECT_EQ(updater_set_tls_trust(nullptr, nullptr, 0, nullptr), UPDATER_OK);

  // updatectl: a bad pin is a bad command line (2), a CA that cannot be used a failure (1).
  struct Line {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Line> lines = {
      {{"check", "--pin", "sha256//x", "a", "1.0", "f"}, 2,
       "updatectl: the public-key pin \"sha256//x\" is not sha256// and the base64 of a SHA-256 "
       "(44 characters)\nusage: updatectl check "},
      {{"download", "--pin=", "a", "1.0", "f", "d"}, 2,
       "updatectl: --pin needs a pin\nusage: updatectl download "},
      {{"download", "--cacert", "", "a", "1.0", "f", "d"}, 2,
       "updatectl: --cacert needs a file or directory\nusage: updatectl download "},
      {{"check", "--cacert-env=1", "a", "1.0", "f"}, 2, "updatectl: --cacert-env takes no value\n"},
      {{"check", "--cacert", work / "missing.pem", "a", "1.0", "f"}, 1,
       "updatectl: can't use the CA certificates " + work / "missing.pem" +
           ": No such file or directory\n"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.args.at(1));
    std::vector<std::string> argv = l.args;
    argv.insert(argv.begin(), client_support::Updatectl());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, l.exit_code) << r.err;
    EXPECT_EQ(r.err.find(l.err), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
