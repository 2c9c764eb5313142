// nginx on loopback: a generated config in a fresh temp folder, nginx in the
// foreground as one process (master_process off: the pid we hold is the one
// that serves, and no worker needs to switch user to read a 0700 folder), and
// with https a certificate signed by a test CA made right then.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

// Fixed binary path. Start checks that it is executable before making any attempt.
const char kNginx[] = "/usr/sbin/nginx";
const int kStartLimitMs = 30000;  // a loaded machine under ASan; nginx itself starts in milliseconds
const int kStartAttempts = 3;     // a port picked by FreePort may be taken before nginx binds it

// True only when the stream is still good after flushing, so a file that could not be opened is
// reported.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Returns the whole file as bytes, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Callback for nftw with FTW_DEPTH, so entries are removed before their folder. Errors are ignored
// and returning 0 keeps the walk going.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Text that goes into a double-quoted nginx string: no quote, backslash,
// variable sign or control character can change the config's meaning.
bool SafeForConfig(const std::string& text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$') return false;
  }
  // Empty text is rejected too.
  return !text.empty();
}

bool IsLoopback(const std::string& address) {
  in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Letters, digits, dots and hyphens only, at most 253 characters. The name goes unquoted into
// server_name and into the openssl config, so "a b" or "a;b" is rejected.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

// Adds no escaping. Only text already limited by SafeForConfig, or paths under the mkdtemp folder,
// is passed in.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Strips only trailing newlines and spaces, so a pid file holding "1234\n" compares equal to
// "1234".
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Fail(const std::string& why) {
  error_ = why;
  fprintf(stderr, "NginxServer: %s\n", why.c_str());
  return false;
}

bool NginxServer::Start(const Options& options) {
  Stop();
  error_.clear();
  struct stat info;
  // The root must pass SafeForConfig and name an existing directory.
  if (!SafeForConfig(options.root) || stat(options.root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Fail("the root \"" + options.root + "\" is not a folder that can go into a config");
  }
  if (options.addresses.empty()) return Fail("no address to listen on");
  for (const std::string& address : options.addresses) {
    if (!IsLoopback(address)) return Fail("not a loopback address: \"" + address + "\"");
  }
  if (!IsHostName(options.hostName)) return Fail("not a host name: \"" + options.hostName + "\"");
  if (access(kNginx, X_OK) != 0) return Fail(std::string(kNginx) + " is not installed (nginx-light)");

  // Up to three attempts, repeating only when StartOnce reports a port clash. A clash can happen
  // because FreePort holds nothing.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    bool retry = false;
    if (StartOnce(options, &retry)) {
      error_.clear();
      return true;
    }
    std::string why = error_;
    // error_ is preserved across the Stop that kills this attempt's child and removes its folder.
    Stop();
    error_ = why;
    if (!retry) break;
  }
  // StartOnce sets error_ directly, so the failure is printed once, after the last attempt.
  fprintf(stderr, "NginxServer: %s\n", error_.c_str());
  return false;
}

bool NginxServer::StartOnce(const Options& options, bool* retryWithNewPorts) {
  *retryWithNewPorts = false;
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/nrob-nginx-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  // dir_ is set at once, so Stop removes the folder even when a later step of this attempt fails.
  dir_ = pattern;
  hostName_ = options.hostName;
  if (options.https && !MakeCertificates(options)) return false;

  // Uses the given HTTP port, or else a free one. The HTTPS port is redrawn until it differs from
  // the HTTP port. For example, httpPort 8080 with httpsPort 8080 replaces the HTTPS port with a
  // FreePort result other than 8080.
  port_ = options.httpPort != 0 ? options.httpPort : FreePort();
  httpsPort_ = options.https ? options.httpsPort : 0;
  while (options.https && (httpsPort_ == 0 || httpsPort_ == port_)) {
    httpsPort_ = FreePort();
    if (httpsPort_ == 0) break;
  }
  if (port_ == 0 || (options.https && httpsPort_ == 0)) {
    error_ = "no free port";
    return false;
  }

  // Every address gets a plain listener on port_ and, with https, one on httpsPort_ with ssl and
  // http2.
  std::string listen;
  for (const std::string& address : options.addresses) {
    listen += "    listen " + address + ":" + std::to_string(port_) + ";\n";
    if (options.https) listen += "    listen " + address + ":" + std::to_string(httpsPort_) + " ssl http2;\n";
  }
  std::string tls;
  if (options.https) {
    tls = "    ssl_certificate " + Quote(dir_ + "/server.pem") + ";\n" + "    ssl_certificate_key " +
          Quote(dir_ + "/server.key") + ";\n";
  }
  // Keeps nginx in the foreground as the spawned child and puts the pid, logs and every temp path
  // inside dir_. The access log format records server and client addresses, the request, the Range
  // and Host headers, the status and the body size. options.extraConfig is inserted verbatim in
  // the server block, after root and the TLS lines.
  std::string config =
      "daemon off;\n"
      "master_process off;\n"
      "pid " +
      Quote(dir_ + "/nginx.pid") +
      ";\n"
      "error_log " +
      Quote(dir_ + "/error.log") +
      " info;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  default_type application/octet-stream;\n"
      "  log_format nrob '$server_addr $remote_addr \"$request\" range=\"$http_range\" "
      "host=\"$http_host\" $status $body_bytes_sent';\n"
      "  access_log " +
      Quote(dir_ + "/access.log") +
      " nrob;\n"
      "  client_body_temp_path " +
      Quote(dir_ + "/client_body") +
      ";\n"
      "  proxy_temp_path " +
      Quote(dir_ + "/proxy") +
      ";\n"
      "  fastcgi_temp_path " +
      Quote(dir_ + "/fastcgi") +
      ";\n"
      "  uwsgi_temp_path " +
      Quote(dir_ + "/uwsgi") +
      ";\n"
      "  scgi_temp_path " +
      Quote(dir_ + "/scgi") +
      ";\n"
      "  sendfile on;\n"
      "  server {\n" +
      listen + "    server_name " + options.hostName +
      ";\n"
      "    root " +
      Quote(options.root) + ";\n" + tls + options.extraConfig +
      "  }\n"
      "}\n";
  std::string configPath = dir_ + "/nginx.conf";
  if (!WriteFile(configPath, config)) {
    error_ = "cannot write " + configPath;
    return false;
  }

  std::string output = dir_ + "/output.log";
  // One 0600 file receives both stdout and stderr. The parent closes its descriptor after the
  // spawn.
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    error_ = "cannot create " + output;
    return false;
  }
  SpawnOptions spawn;
  spawn.stdoutFd = out;
  spawn.stderrFd = out;
  spawn.dieWithParent = true;
  // -p sets the prefix to dir_, -c names the generated config, and -e sends the error log to
  // dir_/error.log.
  pid_ = SpawnChild({kNginx, "-p", dir_ + "/", "-c", configPath, "-e", dir_ + "/error.log"}, spawn);
  // errno is captured before close(out) can change it.
  int spawnErrno = errno;
  close(out);
  if (pid_ < 0) {
    error_ = std::string("cannot start nginx: ") + strerror(spawnErrno);
    return false;
  }

  // Ready when the pid file names our child (nginx writes it after binding
  // every listener) and each listener accepts. Accepting alone could be some
  // other process that holds a port nginx failed to bind.
  auto start = std::chrono::steady_clock::now();
  std::string pidText = std::to_string(pid_);
  for (;;) {
    int status = 0;
    // Once the child has exited, pid_ is cleared so that Stop does not signal a reaped pid. The
    // attempt is repeated only when the logs mention "Address already in use".
    if (ChildExited(pid_, &status)) {
      pid_ = -1;
      std::string log = Trim(ReadFile(dir_ + "/error.log") + ReadFile(output));
      *retryWithNewPorts = log.find("Address already in use") != std::string::npos;
      error_ = "nginx exited at start (status " + std::to_string(status) + "): " + log;
      return false;
    }
    bool ready = Trim(ReadFile(dir_ + "/nginx.pid")) == pidText;
    for (size_t i = 0; ready && i < options.addresses.size(); ++i) {
      // Timeout 0 makes WaitForPort try each listener exactly once, with a 1 ms poll.
      ready = WaitForPort(options.addresses[i], port_, 0) &&
              (!options.https || WaitForPort(options.addresses[i], httpsPort_, 0));
    }
    if (ready) return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kStartLimitMs)) {
      error_ = "nginx did not listen within " + std::to_string(kStartLimitMs) +
               " ms: " + Trim(ReadFile(dir_ + "/error.log"));
      return false;
    }
    // The pid file and the ports are rechecked every 10 ms until kStartLimitMs runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NginxServer::MakeCertificates(const Options& options) {
  std::string ipNames;
  for (const std::string& address : options.addresses) ipNames += ", IP:" + address;
  std::string config =
      "[req]\n"
      "distinguished_name = dn\n"
      "prompt = no\n"
      "[dn]\n"
      "CN = nrob test CA\n"
      "[v3_ca]\n"
      "basicConstraints = critical, CA:TRUE\n"
      "keyUsage = critical, keyCertSign, cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[v3_server]\n"
      "basicConstraints = critical, CA:FALSE\n"
      "keyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = DNS:" +
      options.hostName + ipNames +
      "\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid, issuer\n";
  std::string cnf = dir_ + "/openssl.cnf";
  if (!WriteFile(cnf, config)) {
    error_ = "cannot write " + cnf;
    return false;
  }
  std::string ca = dir_ + "/ca.pem";
  // The steps run in order: a self-signed EC P-256 CA valid for two days, then a server key and
  // CSR with CN set to the host name, then that CSR signed by the CA with the v3_server
  // extensions. -nodes leaves the keys unencrypted so nginx can load them without a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir_ + "/ca.key", "-out", ca, "-days", "2", "-config", cnf, "-extensions",
       "v3_ca"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=" + options.hostName,
       "-config", cnf},
      {"openssl",
       "x509",
       "-req",
       "-in",
       dir_ + "/server.csr",
       "-CA",
       ca,
       "-CAkey",
       dir_ + "/ca.key",
       "-CAcreateserial",
       "-CAserial",
       dir_ + "/ca.srl",
       "-days",
       "2",
       "-out",
       dir_ + "/server.pem",
       "-extfile",
       cnf,
       "-extensions",
       "v3_server"},
  };
  // Stops at the first step with a non-zero exit code and names its openssl subcommand and output
  // in error_.
  for (const auto& step : steps) {
    std::string output;
    int code = RunCommand(step, &output);
    if (code != 0) {
      error_ = "openssl " + step[1] + " failed (" + std::to_string(code) + "): " + Trim(output);
      return false;
    }
  }
  // caFile_ is set only after every step has succeeded.
  caFile_ = ca;
  return true;
}

void NginxServer::Stop() {
  // The child is stopped before its folder is removed. nftw uses up to 16 descriptors, and
  // FTW_PHYS keeps it from following symbolic links.
  if (pid_ > 0) StopChild(pid_, 5000);
  pid_ = -1;
  if (!dir_.empty()) nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  dir_.clear();
  caFile_.clear();
  port_ = 0;
  httpsPort_ = 0;
}

// Plain HTTP through the given address on port_.
std::string NginxServer::Url(const std::string& path, const std::string& address) const {
  return "http://" + address + ":" + std::to_string(port_) + (path.starts_with('/') ? "" : "/") + path;
}

// Uses the host name and httpsPort_. The certificate names that host, so the client must resolve
// it to a listening address.
std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://" + hostName_ + ":" + std::to_string(httpsPort_) + (path.starts_with('/') ? "" : "/") +
         path;
}

// Empty when no folder exists, that is, when the server is not started.
std::string NginxServer::AccessLog() const { return dir_.empty() ? "" : ReadFile(dir_ + "/access.log"); }

}  // namespace nrob::test
