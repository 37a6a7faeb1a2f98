// Starts tests/servers/httpserver.py on an ephemeral port of 127.0.0.1 for
// the lifetime of the object (each authentication scenario gets a server of
// its own: WinInet keeps Basic credentials it has seen).
#pragma once

#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace testsupport {

class HttpTestServer {
public:
    struct Options {
        std::string user;  // non-empty: Basic authorization required
        std::string password;
        double delay = 0.05;                     // pause between blocks of /slow/ bodies
        int silentAfter = -1;                    // >= 0: requests after this many are read and never answered
        std::vector<std::string> redirectLoops;  // paths ending with one of these redirect to themselves
        // Paths ending with one of these: the body comes one byte per dripInterval
        // seconds (drip), or the whole answer does (dripAll); or the request is
        // read and the connection closed without an answer (close).
        std::vector<std::string> drip, dripAll, close;
        double dripInterval = 10;
    };
    // Serves the folder (a Windows path).
    explicit HttpTestServer(const std::string& root) : HttpTestServer(root, Options{}) {}
    HttpTestServer(const std::string& root, const Options& options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>/" + path
    std::string Url(const std::string& path) const;
    // One line per request received: "METHOD PATH AUTH".
    std::vector<std::string> Requests() const;

private:
    TempDir scratch_;
    int port_ = 0;
};

// Sets a file's last-write time (UTC) through the file system.
void SetFileTimeUtc(const std::string& path, int year, int month, int day, int hour, int minute, int second);

}  // namespace testsupport
