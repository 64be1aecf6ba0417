// CRbdCluster: the host's connection to a Ceph cluster for its RBD units (CRbdLunDevice),
// with the timeouts that turn an unreachable cluster into failed operations instead of a hang.
// Created once by the host's main thread; librados' own threads serve every unit through it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace iscsihost {

// How to reach a cluster: its conf file, the client id (without "client.") and keyring, and
// the time after which an operation to an unreachable cluster fails.
struct SRbdSettings {
    std::string confFile;  // empty: librados' default search
    std::string clientId = "admin";
    std::string keyring;  // empty: what the conf file says
    std::chrono::seconds timeout{5};
};

// A connection to a cluster, opened on first use by the units that name it.
class CRbdCluster {
public:
    // Connects; raises std::runtime_error with librados' error text when it cannot within
    // the timeout.
    explicit CRbdCluster(const SRbdSettings& settings);
    CRbdCluster(const CRbdCluster&) = delete;
    CRbdCluster& operator=(const CRbdCluster&) = delete;
    // Shuts the connection down, at most the timeout long (see ~CRbdLunDevice).
    ~CRbdCluster();

    const SRbdSettings& GetSettings() const { return m_Settings; }
    const std::string& GetFsid() const { return m_Fsid; }
    void* GetHandle() const { return m_Handle; }  // rados_t
    // Called when an image could not be closed in time: the connection is left as it is.
    void Abandon() { m_Abandoned = true; }

private:
    const SRbdSettings m_Settings;
    void* m_Handle = nullptr;
    std::string m_Fsid;
    std::atomic<bool> m_Abandoned{false};  // a close timed out: shutting down would hang too
};

}  // namespace iscsihost
