// Runs a Python test server of tests/servers/ on an ephemeral port of
// 127.0.0.1 for the lifetime of the object: the FTP server (pyftpdlib) and
// the upload server. Each server writes its port into a file of a scratch
// folder, logs what it received there and stops when a stop file appears.
#pragma once

#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace testsupport {

class LoopbackServer {
public:
    // script: a file name under tests/servers; args: more arguments (Unix paths).
    LoopbackServer(const std::string& script, const std::vector<std::string>& args);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    // The lines of the server's log so far.
    std::vector<std::string> Log() const;

private:
    TempDir scratch_;
    int port_ = 0;
};

// The FTP server, serving a folder (Windows path) to two accounts:
// "writer"/"secret" (read-write), "reader"/"readonly" and "writers"/"ecret"
// (read-only).
class FtpTestServer : public LoopbackServer {
public:
    explicit FtpTestServer(const std::string& root);
};

// The upload server: POST and PUT bodies are stored under the folder
// (Windows path) by the request path's last segment; see uploadserver.py.
class UploadTestServer : public LoopbackServer {
public:
    explicit UploadTestServer(const std::string& folder);
    // "http://127.0.0.1:<port>/" + path
    std::string Url(const std::string& path) const;
};

}  // namespace testsupport
